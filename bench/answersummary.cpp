// A forward-only JSON reader over the answer's bytes: answers of hundreds of megabytes stay cheap to check.
#include "answersummary.h"

#include <charconv>
#include <string>
#include <string_view>

namespace {

// Checks and condenses a JSON answer in one pass, without building a document tree. The reader is
// a cursor over the caller's bytes; its methods return false at the first fault, and that false
// travels up through the nested callbacks and ends the read. inspectAnswer() and inspectBounds()
// supply callbacks that pick out the members they need and pass over the others with skip(). Each
// callback must consume exactly one value, or the next comma or bracket is not found. What was
// gathered before a fault stays in the summary, so `valid` has to be looked at as well.
class JsonReader
{
public:
    // Keeps pointers into `text` and copies nothing, so the array must outlive the reader and stay
    // unchanged.
    explicit JsonReader(const QByteArray &text) : p(text.constData()), end(text.constData() + text.size()) { }

    bool atEnd()
    {
        skipBlanks();
        return p == end;
    }

    // Looks at the next non-blank byte without consuming it. The zero returned at the end of the
    // text matches no case in skip(), which then fails in number().
    char peek()
    {
        skipBlanks();
        return p < end ? *p : '\0';
    }

    // Moves past `c` only on a match, so callers can try one character and then another, as
    // object() does with the closing brace.
    bool take(char c)
    {
        skipBlanks();
        if (p < end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }

    // Calls member(key) with the reader placed on the member's value; member must consume it.
    template<typename Member> bool object(Member member)
    {
        if (!take('{'))
            return false;
        if (take('}'))
            return true;
        do {
            QByteArray key;
            // A key is required after each comma, so `{"a":1,}` fails here on the closing brace.
            if (!string(&key) || !take(':') || !member(key))
                return false;
        } while (take(','));
        return take('}');
    }

    // Calls element() with the reader placed on each element; element must consume it.
    template<typename Element> bool array(Element element)
    {
        if (!take('['))
            return false;
        if (take(']'))
            return true;
        do {
            if (!element())
                return false;
        } while (take(','));
        return take(']');
    }

    // Decodes into `out` (UTF-8) when it is not null, else only passes over the string.
    bool string(QByteArray *out)
    {
        if (!take('"'))
            return false;
        while (p < end && *p != '"') {
            if (*p != '\\') {
                // Plain bytes are appended as one run up to the next quote or backslash, not one
                // at a time.
                const char *run = p;
                while (p < end && *p != '"' && *p != '\\')
                    ++p;
                if (out)
                    out->append(run, p - run);
                continue;
            }
            // A backslash as the last byte has nothing to escape.
            if (++p == end)
                return false;
            const char escape = *p++;
            if (escape == 'u') {
                char16_t units[2];
                int count = 0;
                if (!hex4(units[count++]))
                    return false;
                if (QChar::isHighSurrogate(units[0]) && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                    p += 2;
                    if (!hex4(units[count++]))
                        return false;
                }
                if (out)
                    out->append(QString::fromUtf16(units, count).toUtf8());
                continue;
            }
            static const char from[] = "\"\\/bfnrt";
            static const char to[] = "\"\\/\b\f\n\r\t";
            // The two tables run in parallel: `n` is at index 5 of `from`, and index 5 of `to` is
            // the line feed. The length 8 leaves out the terminating zero, so a zero byte is no
            // valid escape.
            const char *at = std::char_traits<char>::find(from, 8, escape);
            if (!at)
                return false;
            if (out)
                out->append(to[at - from]);
        }
        // Fails when the loop ran to the end of the text without a closing quote.
        return take('"');
    }

    bool number(double *out)
    {
        skipBlanks();
        double value = 0;
        // from_chars() ignores the locale and skips no leading blanks itself. A value out of
        // range, such as `1e999`, is an error even when the caller discards the number.
        const auto [next, error] = std::from_chars(p, end, value);
        if (error != std::errc() || next == p)
            return false;
        p = next;
        if (out)
            *out = value;
        return true;
    }

    // Unlike string() and number(), this needs a non-null `out`; on failure it is left as it was.
    bool boolean(bool *out)
    {
        if (literal("true"))
            *out = true;
        else if (literal("false"))
            *out = false;
        else
            return false;
        return true;
    }

    // Passes over one value of whatever type, recursing once per nesting level, so stack use grows
    // with the depth of the text.
    bool skip()
    {
        switch (peek()) {
        case '{':
            return object([this](const QByteArray &) { return skip(); });
        case '[':
            return array([this] { return skip(); });
        case '"':
            return string(nullptr);
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number(nullptr);
        }
    }

private:
    void skipBlanks()
    {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
            ++p;
    }

    bool literal(std::string_view word)
    {
        skipBlanks();
        // The length is tested first so the view stays inside the text. What follows the word is
        // not looked at: `truex` passes here and fails at the caller's next comma or bracket.
        if (std::size_t(end - p) < word.size() || std::string_view(p, word.size()) != word)
            return false;
        p += word.size();
        return true;
    }

    bool hex4(char16_t &unit)
    {
        if (end - p < 4)
            return false;
        // from_chars() has no overload for char16_t, so the digits go through an unsigned. Four
        // hex digits fit the cast back.
        unsigned value = 0;
        const auto [next, error] = std::from_chars(p, p + 4, value, 16);
        // All four characters must be digits: `12G4` stops after two and is refused.
        if (error != std::errc() || next != p + 4)
            return false;
        p = next;
        unit = char16_t(value);
        return true;
    }

    const char *p;
    const char *end;
};

// Reads one member of a result object; members the benchmark does not look at are passed over.
bool readResultMember(JsonReader &reader, const QByteArray &key, const QByteArray &topSerial,
                      AnswerSummary &summary)
{
    if (key == "minimalCutSets") {
        summary.hasResult = true;
        return reader.array([&] {
            std::size_t size = 0;
            const bool ok = reader.array([&] {
                ++size;
                return reader.string(nullptr);
            });
            // The index is the set's size, so a set of 3 needs 4 slots; sizes that do not occur
            // stay at 0, and an empty set counts at index 0.
            if (summary.setsPerSize.size() <= size)
                summary.setsPerSize.resize(size + 1);
            ++summary.setsPerSize[size];
            ++summary.sets;
            return ok;
        });
    }
    if (key == "eventProbabilities") {
        return reader.array([&] {
            QByteArray serial;
            double probability = 0;
            bool hasProbability = false;
            const bool ok = reader.object([&](const QByteArray &field) {
                if (field == "eventSn")
                    return reader.peek() == '"' ? reader.string(&serial) : reader.skip();
                // A null probability goes to skip() and leaves `hasProbability` false, so it
                // cannot pass for a probability of 0.
                if (field == "probability" && reader.peek() != 'n') {
                    hasProbability = true;
                    return reader.number(&probability);
                }
                return reader.skip();
            });
            // Compared once the whole object is read, because the two fields may come in either
            // order. The first match wins; later entries with the same serial change nothing.
            if (ok && hasProbability && serial == topSerial && !summary.topFound) {
                summary.topFound = true;
                summary.topProbability = probability;
            }
            return ok;
        });
    }
    if (key == "monotonic")
        return reader.boolean(&summary.monotonic);
    return reader.skip();
}

bool readText(JsonReader &reader, QString &out)
{
    QByteArray text;
    if (!reader.string(&text))
        return false;
    out = QString::fromUtf8(text);
    return true;
}

} // namespace

// Accepts both shapes of answer: the result's members inside `data`, or directly at the top level.
// Both go through readResultMember().
AnswerSummary inspectAnswer(const QByteArray &json, const QByteArray &topSerial)
{
    AnswerSummary summary;
    JsonReader reader(json);
    const bool ok = reader.object([&](const QByteArray &key) {
        if (key == "code") {
            double code = 0;
            // Set before the number is read, so an envelope with a malformed code is still
            // recognised as one.
            summary.envelope = true;
            if (!reader.number(&code))
                return false;
            summary.code = int(code);
            return true;
        }
        if (key == "message")
            return reader.peek() == '"' ? readText(reader, summary.message) : reader.skip();
        if (key == "error")
            return reader.peek() == '"' ? readText(reader, summary.error) : reader.skip();
        if (key == "data") {
            // A `data` that is no object, such as null, is passed over and leaves `hasResult`
            // unset.
            if (reader.peek() != '{')
                return reader.skip();
            return reader.object([&](const QByteArray &member) {
                return readResultMember(reader, member, topSerial, summary);
            });
        }
        return readResultMember(reader, key, topSerial, summary);
    });
    // Anything but blanks after the closing brace makes the answer invalid.
    summary.valid = ok && reader.atEnd();
    return summary;
}

BoundsSummary inspectBounds(const QByteArray &json)
{
    BoundsSummary summary;
    JsonReader reader(json);
    bool boundsRead = false;
    bool listRead = false;
    const auto optionalNumber = [&reader](std::optional<double> &out) {
        // Null leaves the optional empty, which keeps "no limit given" apart from a limit of 0.
        if (reader.peek() == 'n')
            return reader.skip();
        double value = 0;
        if (!reader.number(&value))
            return false;
        out = value;
        return true;
    };
    const bool ok = reader.object([&](const QByteArray &key) {
        if (key == "error")
            return reader.peek() == '"' ? readText(reader, summary.error) : reader.skip();
        if (key == "bounds") {
            summary.hasBounds = true;
            boundsRead = reader.object([&](const QByteArray &field) {
                if (field == "method")
                    return reader.peek() == '"' ? readText(reader, summary.method) : reader.skip();
                if (field == "lower")
                    return reader.number(&summary.lower);
                if (field == "upper")
                    return reader.number(&summary.upper);
                if (field == "estimate")
                    return reader.number(&summary.estimate);
                if (field == "maxOrder")
                    return optionalNumber(summary.maxOrder);
                if (field == "minProbability")
                    return optionalNumber(summary.minProbability);
                return reader.skip();
            });
            // Returns false on purpose once both members are read, in whichever order they came,
            // to end the pass without scanning the rest. Members after that point, `error`
            // included, are not seen.
            return boundsRead && !listRead;
        }
        if (key == "cutSetSummary") {
            listRead = reader.object([&](const QByteArray &field) {
                if (field == "listed") {
                    double listed = 0;
                    const bool read = reader.number(&listed);
                    summary.listed = std::uint64_t(listed);
                    return read;
                }
                if (field == "perSize")
                    return reader.array([&] {
                        double count = 0;
                        const bool read = reader.number(&count);
                        summary.perSize.push_back(std::uint64_t(count));
                        return read;
                    });
                return reader.skip();
            });
            return listRead && !boundsRead;
        }
        return reader.skip();
    });
    // Stopping once both members are read leaves the reader inside the object, which is not a fault.
    summary.valid = (boundsRead && listRead) || (ok && reader.atEnd());
    return summary;
}
