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
        if (node->isEvent()) {
            const auto found = events.bySerial.constFind(node->serial);
            if (found != events.bySerial.constEnd())
                polarity[std::size_t(*found)] |= way;
            continue;
        }
        if (entered.size() <= std::size_t(node->index))
            entered.resize(std::size_t(node->index) + 1, 0);
        if ((entered[std::size_t(node->index)] & way) == way)
            continue;
        entered[std::size_t(node->index)] |= way;
        std::uint8_t below = kRises | kFalls;
        if (node->kind == NodeKind::And || node->kind == NodeKind::Or || node->kind == NodeKind::Vote)
            below = way;
        else if (node->kind == NodeKind::Not && node->children.size() == 1)
            below = std::uint8_t(((way & kRises) ? kFalls : 0) | ((way & kFalls) ? kRises : 0));
        for (const FaultTreeNode *child : node->children)
            pending.push_back({child, below});
    }
    return polarity;
}
