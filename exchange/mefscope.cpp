// The model's definitions collected from its files, and names resolved through fault trees and components.
#include "mefscope.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "mefvocabulary.h"

namespace MefReading {

// Turns the elements of the model's files into flat tables of containers and definitions, and
// finds a definition from the name a reference uses. collectRoot hands a file's children to
// collectContainer or collectModelData; both go through define to addDefinition, which settles the
// id, refuses duplicates and enters the name in a namespace. The tables refer to each other by
// index, so entries must keep their places. An include must be handled before the file it names
// when that file's root is a bare fault tree or model data, since collectRoot accepts such a root
// only once `included` marks the file.
QString kindName(Kind kind)
{
    switch (kind) {
    case Kind::Gate:
        return QStringLiteral("gate");
    case Kind::BasicEvent:
        return QStringLiteral("basic event");
    case Kind::HouseEvent:
        return QStringLiteral("house event");
    case Kind::Parameter:
        return QStringLiteral("parameter");
    case Kind::Group:
        return QStringLiteral("CCF group");
    }
    return QString();
}

// The element's own role wins over the inherited one: with `inherited` true, the role private
// still gives false. Only this element is looked at, so the caller must pass down what the
// container around it decided. A role of any other word ends in an error.
bool MefScope::isPublic(int element, bool inherited) const
{
    bool found = false;
    const QString role = token(tree.at(element).attribute(word(AttrRole), &found));
    if (!found)
        return inherited;
    if (role == QLatin1String("public"))
        return true;
    if (role == QLatin1String("private"))
        return false;
    fail(element, QStringLiteral("the role \"%1\" is neither public nor private").arg(role));
}

// The first document-id found counts. An empty result means that none was given, and addDefinition
// then keeps the name or path as the id.
QString MefScope::documentId(int element) const
{
    for (int child : children(element)) {
        if (code(child) != TagAttributes)
            continue;
        for (int attribute : children(child)) {
            if (code(attribute) == TagAttribute
                && tree.at(attribute).attribute(word(AttrName)) == QLatin1String("document-id"))
                return tree.at(attribute).attribute(word(AttrValue));
        }
    }
    return QString();
}

// Matches the path in the directive against the names of the sources and marks the match; nothing
// is opened or parsed here. Without a match the reading fails, so an include is never skipped
// silently.
void MefScope::include(int element)
{
    const XmlElement &directive = tree.at(element);
    bool isXInclude = false;
    QString file = directive.attribute(word(AttrHref), &isXInclude);
    if (!isXInclude)
        file = directive.attribute(word(AttrFile));
    if (file.isEmpty())
        fail(element, QStringLiteral("<include> without a file"));
    bool found = false;
    const QString parse = directive.attribute(word(AttrParse), &found);
    if (found && parse != QLatin1String("xml"))
        fail(element,
             QStringLiteral("<include parse=\"%1\">: only a model file (parse=\"xml\") is included")
                 .arg(parse));
    directive.attribute(word(AttrXpointer), &found);
    if (found)
        fail(element, QStringLiteral("<include> with an xpointer: only whole files are included"));
    // At least two characters must stand before the colon, so "http:" counts as a scheme while a
    // drive letter, as in "C:/models/a.xml", does not.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
    if (scheme.match(file).hasMatch())
        fail(element,
             QStringLiteral("<include> of \"%1\": only a file given with the model is included, never a URL")
                 .arg(file));
    // The path from the including file's folder, else the one file given under that name.
    const QString from = sources.at(directive.source).name;
    // Works on the text of the paths alone: "../common.xml" included from "sub/main.xml" becomes
    // "sub/../common.xml", cleaned to "common.xml". An absolute path, or one from a source without
    // a name, is taken as it stands.
    const QString wanted = QDir::cleanPath(QDir::isAbsolutePath(file) || from.isEmpty()
                                               ? file
                                               : QFileInfo(from).path() + QLatin1Char('/') + file);
    int match = -1;
    int sameName = -1;
    int sameNames = 0;
    for (int i = 0; i < int(sources.size()); ++i) {
        const QString name = sources.at(i).name;
        if (name.isEmpty())
            continue;
        if (QDir::cleanPath(name) == wanted)
            match = i;
        // The folders are ignored here, so files moved out of their original layout can still be
        // found. The count matters as much as the index: with two sources called "common.xml" in
        // different folders the name decides nothing, and only an exact path will do.
        if (QFileInfo(name).fileName() == QFileInfo(file).fileName()) {
            sameName = i;
            ++sameNames;
        }
    }
    if (match < 0 && sameNames == 1)
        match = sameName;
    if (match < 0)
        fail(element,
             QStringLiteral("the included file \"%1\" is not among the files given; an include is "
                            "resolved only among them")
                 .arg(file));
    included[std::size_t(match)] = true;
}

// Sorts what stands at model level. Container -1 marks a definition that belongs to no fault tree,
// and a fault tree's own elements start out public. Elements the document has no place for are
// either dropped with a warning or refused, depending on isDropped.
void MefScope::collectRoot(int root)
{
    // An included file may hold one fault tree or model data alone; its definitions join the model.
    if (code(root) == TagDefineFaultTree && included[std::size_t(tree.at(root).source)]) {
        collectContainer(root, addContainer(root, -1, true));
        return;
    }
    if (code(root) == TagModelData && included[std::size_t(tree.at(root).source)]) {
        collectModelData(root);
        return;
    }
    if (code(root) != TagOpsaMef)
        fail(root, QStringLiteral("the root element is <%1>, not <opsa-mef>").arg(tree.at(root).tag));
    for (int child : children(root)) {
        const int tag = code(child);
        if (tag == TagInclude)
            include(child);
        else if (tag == TagDefineFaultTree)
            collectContainer(child, addContainer(child, -1, true));
        else if (tag == TagModelData)
            collectModelData(child);
        else if (tag == TagDefineCcfGroup)
            addGroup(child, -1);
        else if (tag == TagDefineSubstitution)
            substitutions.emplace_back(child, -1);
        else if (isDropped(tag))
            warn(tree.location(child),
                 QStringLiteral("<%1> left out: a fault-tree document holds fault trees only")
                     .arg(tree.at(child).tag));
        else if (!isDescriptive(tag))
            unsupported(child);
    }
}

// Returns the index that children use as their container or parent. The path extends the parent's,
// so the parent must be added first: component B in component A of tree FT gets "FT.A.B". Only the
// full path must be unique; two trees may each hold a component A.
int MefScope::addContainer(int element, int parent, bool defaultPublic)
{
    const QString name = requiredName(element);
    const QString path = parent < 0 ? name : containers[std::size_t(parent)].path + QLatin1Char('.') + name;
    if (containerPaths.contains(path)) {
        // The set has already told that the path is taken; this scan runs only on the way to the
        // error, to find the place of the earlier definition.
        for (const Container &other : containers) {
            if (other.path == path)
                fail(element,
                     QStringLiteral("duplicate definition of \"%1\": already defined at %2")
                         .arg(path, where(tree.location(other.element)).chopped(2)));
        }
    }
    containerPaths.insert(path);
    containers.push_back(Container {path, parent, defaultPublic, element});
    return int(containers.size()) - 1;
}

// Calls itself for each nested component, so the depth of the recursion follows the nesting of the
// elements, which the reader limits.
void MefScope::collectContainer(int element, int container)
{
    for (int child : children(element)) {
        switch (code(child)) {
        case TagDefineGate:
            define(Kind::Gate, child, container);
            break;
        case TagDefineBasicEvent:
            define(Kind::BasicEvent, child, container);
            break;
        case TagDefineHouseEvent:
            define(Kind::HouseEvent, child, container);
            break;
        case TagDefineParameter:
            define(Kind::Parameter, child, container);
            break;
        case TagDefineCcfGroup:
            addGroup(child, container);
            break;
        case TagDefineComponent: {
            // A component without a role takes the default of the container around it. A private
            // component therefore makes what it holds private at each depth, until an inner
            // component or element gives a role of its own.
            const bool inherited = containers[std::size_t(container)].defaultPublic;
            collectContainer(child, addContainer(child, container, isPublic(child, inherited)));
            break;
        }
        case TagInclude:
            include(child);
            break;
        case TagDefineSubstitution:
            // Only noted here, because the hypothesis and target may name events that are defined
            // further on. The container is kept with it, as those names are resolved from where
            // the substitution stands.
            substitutions.emplace_back(child, container);
            break;
        case TagLabel:
        case TagAttributes:
            break;
        default:
            unsupported(child);
        }
    }
}

// Everything defined here gets container -1, so its path is its bare name. Substitutions are
// tested for by themselves to give an error that says where they may stand.
void MefScope::collectModelData(int element)
{
    for (int child : children(element)) {
        const int tag = code(child);
        if (tag == TagInclude)
            include(child);
        else if (tag == TagDefineBasicEvent)
            define(Kind::BasicEvent, child, -1);
        else if (tag == TagDefineHouseEvent)
            define(Kind::HouseEvent, child, -1);
        else if (tag == TagDefineParameter)
            define(Kind::Parameter, child, -1);
        else if (tag == TagDefineCcfGroup)
            addGroup(child, -1);
        else if (tag == TagDefineSubstitution)
            fail(child,
                 QStringLiteral("<define-substitution> in <model-data>: a substitution stands at model "
                                "level, in a fault tree or in a component"));
        else if (isDropped(tag))
            warn(tree.location(child),
                 QStringLiteral("<%1> left out: a fault-tree document holds fault trees only")
                     .arg(tree.at(child).tag));
        else if (!isDescriptive(tag))
            unsupported(child);
    }
}

// Gates, basic events and house events share one namespace: a gate and a basic event of the same
// name clash, while a parameter or a CCF group may bear that name too.
Namespace &MefScope::namespaceOf(Kind kind)
{
    switch (kind) {
    case Kind::Parameter:
        return parameters;
    case Kind::Group:
        return groups;
    default:
        return events;
    }
}

// Reads the name and role from the element itself and leaves the bookkeeping to addDefinition. CCF
// members skip this method, since their role comes from the group.
int MefScope::define(Kind kind, int element, int container)
{
    // Model data is public; inside a fault tree the component's role is the default of what it holds.
    const bool inherited = container < 0 || containers[std::size_t(container)].defaultPublic;
    const bool isPublicElement = isPublic(element, inherited);
    // Nothing outside could ever name a private element of the model as a whole.
    if (container < 0 && !isPublicElement)
        fail(element,
             QStringLiteral("%1 \"%2\" is private at model scope, where every element is public")
                 .arg(kindName(kind), requiredName(element)));
    return addDefinition(kind, element, container, requiredName(element), isPublicElement);
}

// Checks everything before it touches an index, then enters the definition under its scope and its
// full path. `index` is the place the entry will take, so nothing in between may add to
// `definitions`. Returns that index.
int MefScope::addDefinition(Kind kind, int element, int container, const QString &name, bool isPublic)
{
    const QString path
        = container < 0 ? name : containers[std::size_t(container)].path + QLatin1Char('.') + name;
    const int index = int(definitions.size());
    Definition definition;
    definition.kind = kind;
    definition.name = name;
    // A private name may occur again in another container, so its id is the whole path: a private
    // "valve" in component A of tree FT becomes "FT.A.valve", a public one stays "valve".
    definition.id = isPublic ? name : path;
    // Parameters and groups do not take a document-id. One that an earlier event already uses is
    // passed over without an error, and the name or path stands.
    if (kind != Kind::Parameter && kind != Kind::Group) {
        const QString given = documentId(element);
        if (!given.isEmpty() && !usedIds.contains(given))
            definition.id = given;
    }
    definition.element = element;
    definition.container = container;
    definition.isPublic = isPublic;

    Namespace &names = namespaceOf(kind);
    // A public name must be unique among the public ones of the whole model, a private one only
    // within its container. The path lookup that follows also catches a public and a private
    // element of one name in the same container.
    int earlier = isPublic ? names.publicNames.value(name, -1)
                           : names.privateNames.value(qMakePair(container, name), -1);
    if (earlier < 0)
        earlier = names.paths.value(path, -1);
    if (earlier >= 0) {
        const Definition &first = definitions[std::size_t(earlier)];
        fail(element,
             QStringLiteral("duplicate definition of \"%1\": already defined as a %2 at %3")
                 .arg(name, kindName(first.kind), where(tree.location(first.element)).chopped(2)));
    }
    // Ids can clash even where names do not, as when an earlier event took this one's name as its
    // document-id. Only the events' namespace is checked, so a parameter may share an id with a
    // gate.
    const bool isEvent = &names == &events;
    if (isEvent && usedIds.contains(definition.id))
        fail(element, QStringLiteral("duplicate definition of \"%1\"").arg(definition.id));
    if (isPublic)
        names.publicNames.insert(name, index);
    else
        names.privateNames.insert(qMakePair(container, name), index);
    names.paths.insert(path, index);
    if (isEvent)
        usedIds.insert(definition.id);
    definitions.push_back(definition);
    return index;
}

// Defines the group first and then each member as a basic event beside it, in the container of the
// group and not inside it. A formula thus names a member like any other basic event.
void MefScope::addGroup(int element, int container)
{
    const int group = define(Kind::Group, element, container);
    // Both values are copied out, because each addDefinition below grows `definitions` and could
    // leave a reference into it dangling.
    const bool isPublicGroup = definitions[std::size_t(group)].isPublic;
    const QString name = definitions[std::size_t(group)].name;
    int membersElement = -1;
    for (int child : children(element)) {
        if (code(child) == TagMembers)
            membersElement = child;
    }
    if (membersElement < 0)
        fail(element, QStringLiteral("wrong number of arguments: CCF group \"%1\" has no members").arg(name));
    std::vector<int> members;
    for (int child : children(membersElement)) {
        if (code(child) != TagBasicEvent)
            unsupported(child);
        const int member
            = addDefinition(Kind::BasicEvent, child, container, requiredName(child), isPublicGroup);
        definitions[std::size_t(member)].group = group;
        members.push_back(member);
    }
    if (members.size() < 2)
        fail(membersElement,
             QStringLiteral("wrong number of arguments: CCF group \"%1\" takes at least 2 "
                            "members, has %2")
                 .arg(name)
                 .arg(members.size()));
    groupMembers.insert(group, members);
}

// The nearest scope wins. From component A of tree FT, "valve" is looked for among the private
// names of A, then those of FT, then the public names. Container -1 skips the private steps.
// Returns -1 when nothing fits and leaves the error to the caller.
int MefScope::resolve(const Namespace &names, const QString &name, int container) const
{
    // A private element of the container the reference stands in, or of one around it; then a public one.
    for (int c = container; c >= 0; c = containers[std::size_t(c)].parent) {
        const int found = names.privateNames.value(qMakePair(c, name), -1);
        if (found >= 0)
            return found;
    }
    const int found = names.publicNames.value(name, -1);
    if (found >= 0 || !name.contains(QLatin1Char('.')))
        return found;
    // A path: from such a container, or from the top.
    for (int c = container; c >= 0; c = containers[std::size_t(c)].parent) {
        // From component A of tree FT, "B.valve" is tried as "FT.A.B.valve", then "FT.B.valve",
        // and last as "B.valve" from the top. `paths` holds private elements too, so a path can
        // reach one that its bare name would not.
        const int relative = names.paths.value(containers[std::size_t(c)].path + QLatin1Char('.') + name, -1);
        if (relative >= 0)
            return relative;
    }
    return names.paths.value(name, -1);
}

} // namespace MefReading
