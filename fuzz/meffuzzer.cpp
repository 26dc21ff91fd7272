// Fuzz target: bytes as a model through the model exchange reader, and what it reads back through the
// writer and the reader again.
//
// An input is a model file as it stands (read keeping house events as events when its length is odd), or,
// when its first byte is 0, a fault-tree document to write as a model. Either way every model that reads
// gives a well-formed document, the writer writes that document, and reading what it wrote gives the same
// document again: import, export and import agree.
#include <cstdint>

#include <QJsonDocument>
#include <QStringList>

#include "fuzzharness.h"
#include "mefreader.h"
#include "mefwriter.h"

namespace {

MefImport readOne(const QByteArray &bytes, const MefReadOptions &options = MefReadOptions())
{
    return readMef({MefSource {QString(), bytes}}, options);
}

// A document read from a model: its text is what the framework's writer makes of it, its edges point into
// it, and it goes out and comes back unchanged.
void checkImported(const MefImport &imported, const MefReadOptions &options = MefReadOptions())
{
    CHECK(imported.ok);
    CHECK(imported.error.isEmpty());
    CHECK(!imported.nodes.isEmpty());
    CHECK(imported.nodes.first().type.endsWith(QLatin1String("-gate")));
    for (const MefNode &node : imported.nodes) {
        CHECK(!node.id.isEmpty());
        const bool gate = node.type.endsWith(QLatin1String("-gate"));
        CHECK(gate || node.children.isEmpty());
        CHECK(gate || (node.probability >= 0 && node.probability <= 1));
        for (int child : node.children)
            CHECK(child > 0 && child < imported.nodes.size());
    }
    const QByteArray text = imported.json(0, true);
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(text, &error);
    CHECK(error.error == QJsonParseError::NoError);
    CHECK(parsed.toJson(QJsonDocument::Indented) == text + '\n');

    const QByteArray document = imported.json(0, false);
    const MefExport written = writeMef(document);
    CHECK(written.ok);
    const MefImport again = readOne(written.xml, options);
    CHECK(again.ok);
    CHECK(again.json(0, false) == document);
    CHECK(writeMef(again.json(0, false)).xml == written.xml);
}

// Why a model written from an arbitrary document may fail to read: the document has no one top gate (a
// cycle or a probability outside [0, 1] the writer refuses itself).
bool isDocumentsFault(const QString &error)
{
    static const char *const reasons[] = {"gates have no parent", "has no top gate", "defines no gate"};
    for (const char *reason : reasons) {
        if (error.contains(QLatin1String(reason)))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    startQuietApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    if (size > 0 && data[0] == 0) {
        const MefExport written = writeMef(bytes.mid(1));
        if (!written.ok) {
            CHECK(written.error.startsWith(QLatin1String("Invalid document: ")));
            CHECK(written.xml.isEmpty());
            return 0;
        }
        const MefImport imported = readOne(written.xml);
        if (!imported.ok) {
            CHECK(isDocumentsFault(imported.error));
            return 0;
        }
        checkImported(imported);
        return 0;
    }
    // A model of odd length keeps its house events as events, on both reads.
    MefReadOptions options;
    options.houseEventsAsEvents = size % 2 == 1;
    const MefImport imported = readOne(bytes, options);
    if (!imported.ok) {
        CHECK(imported.error.startsWith(QLatin1String("Invalid model: ")));
        CHECK(imported.nodes.isEmpty());
        return 0;
    }
    checkImported(imported, options);
    return 0;
}
