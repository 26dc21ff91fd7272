// JSON text written the way QJsonDocument::Indented writes it, without building the objects first.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <vector>

// Writes one value at a nesting depth (0 = the document itself). The caller gives object keys in
// ascending order, as QJsonObject keeps them; the text then equals the framework writer's byte for byte.
class IndentedJson
{
public:
    explicit IndentedJson(int depth = 0) : baseDepth(depth) { }

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // The next member of the open object.
    void key(const char *name);

    void value(const QString &text);
    void value(double number);
    void value(int number) { value(double(number)); }
    // Any value, objects and arrays included, with their keys in the order QJsonObject gives.
    void value(const QJsonValue &json);

    // The text so far; no newline after the last value.
    const QByteArray &text() const { return out; }

    // A string and a number exactly as the framework spells them, for writers that lay out their own lines.
    static void appendString(QByteArray *out, const QString &text);
    static void appendNumber(QByteArray *out, double number);
    static QByteArray string(const QString &text);
    static QByteArray number(double number);

private:
    void beforeValue();
    void indent(int depth);

    QByteArray out;
    int baseDepth;
    // Per open container: whether it has an element yet.
    std::vector<bool> open;
    bool afterKey = false;
};
