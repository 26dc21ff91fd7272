// Which way each event can move the top event, read off the gates between them.
#include "eventpolarity.h"

#include "faulttreedocument.h"

#include <utility>

std::vector<std::uint8_t> eventPolarities(const FaultTreeNode &top, const EventTable &events)
{
    std::vector<std::uint8_t> polarity(events.size(), 0);
    // Each node is entered at most once per polarity, so shared gates cost nothing more and a cycle
    // (which the encoder has refused already) cannot loop.
    std::vector<std::uint8_t> entered;
    std::vector<std::pair<const FaultTreeNode *, std::uint8_t>> pending {{&top, kRises}};
    while (!pending.empty()) {
        const auto [node, way] = pending.back();
        pending.pop_back();
        if (isEventType(node->type)) {
            const auto found = events.bySerial.constFind(eventSerial(*node));
            if (found != events.bySerial.constEnd())
                polarity[std::size_t(*found)] |= way;
            continue;
        }
        if (entered.size() <= std::size_t(node->index))
            entered.resize(std::size_t(node->index) + 1, 0);
        if ((entered[std::size_t(node->index)] & way) == way)
            continue;
        entered[std::size_t(node->index)] |= way;
        const QString kind = gateKind(*node);
        std::uint8_t below = kRises | kFalls;
        if (kind == QLatin1String("and-gate") || kind == QLatin1String("inhibit-gate")
            || kind == QLatin1String("or-gate") || kind == QLatin1String("vote-gate"))
            below = way;
        else if (kind == QLatin1String("not-gate") && node->children.size() == 1)
            below = std::uint8_t(((way & kRises) ? kFalls : 0) | ((way & kFalls) ? kRises : 0));
        for (const FaultTreeNode *child : node->children)
            pending.push_back({child, below});
    }
    return polarity;
}
