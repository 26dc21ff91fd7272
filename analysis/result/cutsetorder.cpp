// The usual order of cut sets: each set's literals by their texts, the sets by their comma-joined texts;
// large lists sorted in place by a radix sort of the literals' ranks.
#include "analysisresult.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Below this many sets a comparison sort beats the radix sort's fixed cost.
constexpr std::size_t kFewestSetsForRadixSort = 1 << 12;

// Walks the comma-joined text of some literals as one stream of UTF-16 code units.
class JoinedText
{
public:
    JoinedText(const std::vector<QString> &text, const std::uint32_t *literals, std::size_t count)
        : text(text), literals(literals), count(count)
    { }

    // The next code unit, or -1 at the end.
    int next()
    {
        while (index < count) {
            const QString &literal = text[literals[index]];
            if (offset < literal.size())
                return literal.at(offset++).unicode();
            ++index;
            offset = 0;
            if (index < count)
                return ',';
        }
        return -1;
    }

private:
    const std::vector<QString> &text;
    const std::uint32_t *literals;
    std::size_t count;
    std::size_t index = 0;
    qsizetype offset = 0;
};

// Whether the rest of a's joined text sorts before the rest of b's, character by character.
bool textLess(JoinedText &ta, JoinedText &tb)
{
    while (true) {
        const int ca = ta.next();
        const int cb = tb.next();
        if (ca != cb)
            return ca < cb;
        if (ca < 0)
            return false;
    }
}

bool joinedLess(const CutSetList &sets, std::uint32_t a, std::uint32_t b)
{
    const std::uint32_t *la = sets.literals.data() + sets.begin(a);
    const std::uint32_t *lb = sets.literals.data() + sets.begin(b);
    const std::size_t na = std::size_t(sets.ends[a] - sets.begin(a));
    const std::size_t nb = std::size_t(sets.ends[b] - sets.begin(b));
    std::size_t i = 0;
    while (i < na && i < nb && la[i] == lb[i])
        ++i;
    JoinedText ta(sets.literalText, la + i, na - i);
    JoinedText tb(sets.literalText, lb + i, nb - i);
    if (i > 0 && (i == na) != (i == nb))
        return i == na; // one text is the other's prefix up to the comma
    return textLess(ta, tb);
}

// Calls the sort's pace callback once every kSetsBetweenPaces calls of tick().
class SortPace
{
public:
    explicit SortPace(const std::function<void()> &pace) : pace(pace) { }

    void tick()
    {
        if (++count == kSetsBetweenPaces) {
            count = 0;
            if (pace)
                pace();
        }
    }

private:
    static constexpr std::uint32_t kSetsBetweenPaces = 1 << 12;
    const std::function<void()> &pace;
    std::uint32_t count = 0;
};

// Stores the sets in the given order, so every later pass reads them front to back.
void permute(CutSetList &sets, const std::vector<std::uint32_t> &order, SortPace &pace)
{
    std::vector<std::uint32_t> literals;
    literals.reserve(sets.literals.size());
    std::vector<std::uint64_t> ends;
    ends.reserve(sets.ends.size());
    for (std::uint32_t set : order) {
        pace.tick();
        literals.insert(literals.end(), sets.literals.begin() + std::ptrdiff_t(sets.begin(set)),
                        sets.literals.begin() + std::ptrdiff_t(sets.ends[set]));
        ends.push_back(literals.size());
    }
    sets.literals.swap(literals);
    sets.ends.swap(ends);
}

// A literal followed by what comes after it in a joined text: the comma before the next literal, or the
// end. When no text holds a comma these tokens form a prefix-free code, so comparing joined texts is
// comparing token ranks one by one.
struct Token {
    std::uint32_t literal;
    bool more;
};

int compareTokens(const std::vector<QString> &text, const Token &x, const Token &y)
{
    const QString &a = text[x.literal];
    const QString &b = text[y.literal];
    const qsizetype common = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i) {
        if (a.at(i) != b.at(i))
            return a.at(i).unicode() < b.at(i).unicode() ? -1 : 1;
    }
    // The end sorts before every code unit.
    const int nextA = a.size() > common ? a.at(common).unicode() : (x.more ? ',' : -1);
    const int nextB = b.size() > common ? b.at(common).unicode() : (y.more ? ',' : -1);
    if (nextA != nextB)
        return nextA < nextB ? -1 : 1;
    if (a.size() == b.size())
        return 0; // same text and the same continuation
    // Equal up to a comma that one text holds; cannot happen without commas in texts.
    return a.size() < b.size() ? -1 : 1;
}

// The literal ids in the UTF-16 order of their texts, ties in id order.
std::vector<std::uint32_t> inTextOrder(const std::vector<QString> &text)
{
    std::vector<std::uint32_t> byText(text.size());
    for (std::uint32_t i = 0; i < byText.size(); ++i)
        byText[i] = i;
    std::stable_sort(byText.begin(), byText.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return text[a] < text[b]; });
    return byText;
}

// Without a comma in any text, a joined text compares as the sequence of its tokens.
bool commaFreeTexts(const std::vector<QString> &text)
{
    return std::none_of(text.begin(), text.end(),
                        [](const QString &literal) { return literal.contains(QLatin1Char(',')); });
}

// The rank of every token, a literal's text alone (at 2 l) or followed by a comma (at 2 l + 1), from 1 up;
// equal tokens share a rank. `distinct` gets the highest rank.
std::vector<std::uint32_t> tokenRanks(const std::vector<QString> &text, std::uint32_t &distinct)
{
    const std::size_t literalIds = text.size();
    std::vector<Token> tokens;
    tokens.reserve(2 * literalIds);
    for (std::uint32_t l = 0; l < literalIds; ++l) {
        tokens.push_back({l, false});
        tokens.push_back({l, true});
    }
    std::stable_sort(tokens.begin(), tokens.end(),
                     [&](const Token &x, const Token &y) { return compareTokens(text, x, y) < 0; });
    std::vector<std::uint32_t> rank(2 * literalIds);
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i == 0 || compareTokens(text, tokens[i - 1], tokens[i]) != 0)
            ++next;
        rank[2 * tokens[i].literal + (tokens[i].more ? 1 : 0)] = next;
    }
    distinct = next;
    return rank;
}

} // namespace

CutSetOrder::CutSetOrder(const std::vector<QString> &literalText) : text(literalText)
{
    const std::vector<std::uint32_t> byText = inTextOrder(text);
    rank.resize(byText.size());
    for (std::uint32_t i = 0; i < byText.size(); ++i)
        rank[byText[i]] = i;
    commaFree = commaFreeTexts(text);
    if (!commaFree)
        return;
    std::uint32_t distinct = 0;
    tokenRank = tokenRanks(text, distinct);
}

void CutSetOrder::arrange(std::vector<std::uint32_t> &set) const
{
    std::sort(set.begin(), set.end(), [this](std::uint32_t a, std::uint32_t b) { return rank[a] < rank[b]; });
}

bool CutSetOrder::less(const std::vector<std::uint32_t> &a, const std::vector<std::uint32_t> &b) const
{
    if (commaFree) {
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
            const std::uint32_t ra = tokenRank[2 * a[i] + (i + 1 < a.size() ? 1 : 0)];
            const std::uint32_t rb = tokenRank[2 * b[i] + (i + 1 < b.size() ? 1 : 0)];
            if (ra != rb)
                return ra < rb;
        }
        return a.size() < b.size();
    }
    JoinedText ta(text, a.data(), a.size());
    JoinedText tb(text, b.data(), b.size());
    return textLess(ta, tb);
}

void sortCutSets(CutSetList &sets, const std::function<void()> &paceCallback)
{
    SortPace pace(paceCallback);
    // Renumber the literals in UTF-16 order of their texts, so ordering inside a set is integer order.
    const std::size_t literalIds = sets.literalText.size();
    const std::vector<std::uint32_t> byText = inTextOrder(sets.literalText);
    std::vector<std::uint32_t> renumbered(literalIds);
    std::vector<QString> text(literalIds);
    for (std::uint32_t i = 0; i < literalIds; ++i) {
        renumbered[byText[i]] = i;
        text[i] = sets.literalText[byText[i]];
    }
    sets.literalText.swap(text);
    for (std::size_t s = 0; s < sets.size(); ++s) {
        pace.tick();
        const auto first = sets.literals.begin() + std::ptrdiff_t(sets.begin(s));
        const auto last = sets.literals.begin() + std::ptrdiff_t(sets.ends[s]);
        for (auto literal = first; literal != last; ++literal)
            *literal = renumbered[*literal];
        std::sort(first, last);
    }

    std::vector<std::uint32_t> order(sets.size());
    for (std::uint32_t s = 0; s < order.size(); ++s)
        order[s] = s;
    if (!commaFreeTexts(sets.literalText)) {
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            pace.tick();
            return joinedLess(sets, a, b);
        });
        permute(sets, order, pace);
        return;
    }

    // Rank every token (from 1; 0 pads a short set), then sort sets by their token ranks: the first few
    // packed into one 64-bit key, the rest compared only among sets with equal keys.
    std::uint32_t next = 0;
    const std::vector<std::uint32_t> tokenRank = tokenRanks(sets.literalText, next);
    int bits = 1;
    while ((std::uint64_t(1) << bits) <= next)
        ++bits;
    const int packed = std::max(1, 64 / bits);

    // Filled in order rather than zeroed first: the first touch of their pages then falls between paces.
    std::vector<std::uint32_t> ranks;
    ranks.reserve(sets.literals.size());
    std::vector<std::uint64_t> keys;
    keys.reserve(sets.size());
    for (std::uint32_t s = 0; s < sets.size(); ++s) {
        pace.tick();
        const std::uint64_t begin = sets.begin(s);
        const std::uint64_t end = sets.ends[s];
        std::uint64_t key = 0;
        for (std::uint64_t i = begin; i < end; ++i) {
            ranks.push_back(tokenRank[2 * sets.literals[i] + (i + 1 < end ? 1 : 0)]);
            if (i - begin < std::uint64_t(packed))
                key |= std::uint64_t(ranks.back()) << (64 - bits * int(i - begin + 1));
        }
        keys.push_back(key);
    }

    auto tailLess = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint64_t ex = sets.ends[x];
        const std::uint64_t ey = sets.ends[y];
        const std::uint64_t bx = std::min(ex, sets.begin(x) + std::uint64_t(packed));
        const std::uint64_t by = std::min(ey, sets.begin(y) + std::uint64_t(packed));
        return std::lexicographical_compare(
            ranks.begin() + std::ptrdiff_t(bx), ranks.begin() + std::ptrdiff_t(ex),
            ranks.begin() + std::ptrdiff_t(by), ranks.begin() + std::ptrdiff_t(ey));
    };
    if (order.size() < kFewestSetsForRadixSort) {
        std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
            return keys[x] != keys[y] ? keys[x] < keys[y] : tailLess(x, y);
        });
    } else {
        // Least significant digit first, 16 bits a pass, skipping digits every key shares.
        std::vector<std::uint32_t> scratch(order.size());
        std::vector<std::size_t> histogram(1 << 16);
        for (int shift = 0; shift < 64; shift += 16) {
            std::fill(histogram.begin(), histogram.end(), 0);
            for (std::uint64_t key : keys) {
                pace.tick();
                ++histogram[(key >> shift) & 0xFFFF];
            }
            if (!keys.empty() && histogram[(keys.front() >> shift) & 0xFFFF] == keys.size())
                continue;
            std::size_t sum = 0;
            for (std::size_t &bucket : histogram)
                sum += std::exchange(bucket, sum);
            for (std::uint32_t s : order) {
                pace.tick();
                scratch[histogram[(keys[s] >> shift) & 0xFFFF]++] = s;
            }
            order.swap(scratch);
        }
        for (std::size_t first = 0; first < order.size();) {
            pace.tick();
            std::size_t last = first + 1;
            while (last < order.size() && keys[order[last]] == keys[order[first]])
                ++last;
            if (last - first > 1)
                std::sort(order.begin() + std::ptrdiff_t(first), order.begin() + std::ptrdiff_t(last),
                          [&](std::uint32_t x, std::uint32_t y) {
                              pace.tick();
                              return tailLess(x, y);
                          });
            first = last;
        }
    }
    keys = {};
    ranks = {};
    permute(sets, order, pace);
}
