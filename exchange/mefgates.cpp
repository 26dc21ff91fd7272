// The model's formulas as the document's gates.
#include "mefgates.h"

#include <climits>

#include "mefvocabulary.h"

namespace MefReading {

// Turns the elements of a gate's formula into nodes and links them as children. Work starts in
// fillGate for one gate definition; expandConnective and argument then call each other down the
// nested formulas until references, which resolveEvent looks up, or constants end the descent.
// Connectives with no gate type of their own are put together from helper nodes, while the node
// being expanded stays the outermost gate, so that whatever refers to it still holds. Nodes are
// passed as indices into `nodes`. The definitions must have their nodes before a reference is
// resolved, since a reference yields the node stored in its definition.
int MefGates::resolveEvent(int element, int container)
{
    const int tag = code(element);
    const QString name = requiredName(element);
    Kind wanted = tag == TagGate ? Kind::Gate : tag == TagBasicEvent ? Kind::BasicEvent : Kind::HouseEvent;
    bool typed = tag != TagEvent;
    if (tag == TagEvent) {
        // For a plain <event>, `typed` now tells whether a type attribute is there. Without one,
        // `wanted` is a mere placeholder, and the reference takes whatever kind of event the name
        // leads to.
        const QString type = token(tree.at(element).attribute(word(AttrType), &typed));
        if (typed) {
            if (type == QLatin1String("gate"))
                wanted = Kind::Gate;
            else if (type == QLatin1String("basic-event"))
                wanted = Kind::BasicEvent;
            else if (type == QLatin1String("house-event"))
                wanted = Kind::HouseEvent;
            else
                fail(element,
                     QStringLiteral("the event type \"%1\" is none of gate, basic-event and house-event")
                         .arg(type));
        }
    }
    const int found = resolve(events, name, container);
    if (found < 0 && typed && wanted == Kind::HouseEvent) {
        // A house event nobody defines has a house event's default value.
        const auto known = implicitHouseEvents.constFind(name);
        // One node serves every later reference to the same undefined name, so the warning comes
        // once per name and not once per reference.
        if (known != implicitHouseEvents.constEnd())
            return *known;
        const int node = newNode(uniqueId(name), kHouseEvent, tree.location(element));
        implicitHouseEvents.insert(name, node);
        warn(tree.location(element),
             QStringLiteral("house event \"%1\" is not defined; taken as false, its default").arg(name));
        return node;
    }
    // An undefined name in an <event> without a type ends here too: nothing says it is a house
    // event, so no default applies.
    if (found < 0)
        fail(element,
             QStringLiteral("undefined %1 \"%2\"")
                 .arg(typed ? kindName(wanted) : QStringLiteral("event"), name));
    const Definition &target = definitions[std::size_t(found)];
    // A stated kind has to match the definition: a <basic-event> naming a gate is an error, while
    // an <event> without a type may name either.
    if (typed && wanted != target.kind)
        fail(element,
             QStringLiteral("\"%1\" is a %2, not a %3").arg(name, kindName(target.kind), kindName(wanted)));
    return target.node;
}

// `counter` belongs to the caller and moves on for constants and nested formulas, not for
// references. In gate G, an <and> of a reference, an <or> and a constant gives the new nodes the
// names G.1 and G.2, before uniqueId settles clashes; arguments inside G.1 start again at G.1.1.
int MefGates::argument(int element, int owner, int *counter, int container)
{
    const int tag = code(element);
    if (isReference(tag))
        return resolveEvent(element, container);
    if (tag != TagConstant && !isConnective(tag))
        fail(element, QStringLiteral("unsupported element <%1> in a formula").arg(tree.at(element).tag));
    // A nested formula becomes a node of its own, named after the one it stands in.
    const QString id
        = uniqueId(nodes[std::size_t(owner)].id + QLatin1Char('.') + QString::number(++*counter));
    if (tag == TagConstant) {
        // A constant has no node type of its own; it is a house event with probability 1 for true
        // and 0 for false.
        const int node = newNode(id, kHouseEvent, tree.location(element));
        nodes[std::size_t(node)].probability = attributeTruth(element) ? 1 : 0;
        return node;
    }
    // The type stays empty until expandConnective sets it; each of its branches ends with a gate
    // set on this node or throws.
    const int node = newNode(id, QString(), tree.location(element));
    expandConnective(node, element, container);
    return node;
}

// Replaces type, children and k together, so nothing of an earlier filling remains. Callers other
// than those making a vote gate leave k at 0.
void MefGates::setGate(int node, const QString &type, std::vector<int> children, int k)
{
    Node &gate = nodes[std::size_t(node)];
    gate.type = type;
    gate.children = std::move(children);
    gate.k = k;
}

int MefGates::helper(int node, const QString &suffix)
{
    // Id and place are copied before newNode runs, because adding to `nodes` may move its elements
    // and leave a reference dangling. The caller still has to give the helper its type.
    const QString id = uniqueId(nodes[std::size_t(node)].id + QLatin1Char('/') + suffix);
    const XmlLocation where = nodes[std::size_t(node)].where;
    return newNode(id, QString(), where);
}

// The node may be a defined gate that others refer to, so it is not turned into a house event
// itself; it becomes an OR over one new house event of the wanted value.
void MefGates::makeConstant(int node, bool value)
{
    const int constant = helper(node, value ? QStringLiteral("true") : QStringLiteral("false"));
    nodes[std::size_t(constant)].type = kHouseEvent;
    nodes[std::size_t(constant)].probability = value ? 1 : 0;
    setGate(node, kOrGate, {constant});
}

void MefGates::makeVote(int node, int k, const std::vector<int> &args)
{
    // In the forms the writer gives back the same way.
    const int n = int(args.size());
    // With three arguments, k = 0 holds whatever they are, k = 4 cannot hold, and k = 2 is a true
    // vote. One argument with k = 1 is that argument, passed on through an OR.
    if (k <= 0)
        makeConstant(node, true);
    else if (k > n)
        makeConstant(node, false);
    else if (n == 1)
        setGate(node, kOrGate, args);
    else
        setGate(node, kVoteGate, args, k);
}

void MefGates::expandConnective(int node, int element, int container)
{
    const int tag = code(element);
    int counter = 0;
    std::vector<int> args;
    for (int child : children(element)) {
        cancel.step();
        args.push_back(argument(child, node, &counter, container));
    }
    const int n = int(args.size());
    // Checks the count after the arguments are made; INT_MAX as `most` stands for no upper limit.
    const auto need = [&](int least, int most) {
        if (n < least || n > most)
            fail(element,
                 QStringLiteral("wrong number of arguments: <%1> takes %2, has %3")
                     .arg(tree.at(element).tag, takesText(least, most))
                     .arg(n));
    };

    switch (tag) {
    case TagAnd:
    case TagOr:
    case TagXor:
        need(2, INT_MAX);
        setGate(node, gateType(tag), args);
        break;
    case TagNot:
        need(1, 1);
        setGate(node, kNotGate, args);
        break;
    case TagNull:
        need(1, 1);
        setGate(node, kOrGate, args);
        break;
    // The inner gate goes into a helper and the node itself becomes the NOT: <nand> of a and b is
    // NOT(a AND b).
    case TagNand:
    case TagNor: {
        need(2, INT_MAX);
        const int inner = tag == TagNand ? TagAnd : TagOr;
        const int positive = helper(node, word(Word(inner)));
        setGate(positive, gateType(inner), args);
        setGate(node, kNotGate, {positive});
        break;
    }
    // Two values are equal when they do not differ, hence NOT over XOR.
    case TagIff: {
        need(2, 2);
        const int differ = helper(node, word(TagXor));
        setGate(differ, gateType(TagXor), args);
        setGate(node, kNotGate, {differ});
        break;
    }
    // The order of the arguments counts: the first is the premise. The result is (NOT first) OR
    // second.
    case TagImply: {
        need(2, 2);
        const int premiseFalse = helper(node, word(TagNot));
        setGate(premiseFalse, kNotGate, {args[0]});
        setGate(node, kOrGate, {premiseFalse, args[1]});
        break;
    }
    case TagAtleast: {
        need(2, INT_MAX);
        const int k = attributeInteger(element, word(TagMin));
        // Unlike <cardinality>, a bound out of range is an error here and does not turn into a
        // constant.
        if (k < 1 || k > n)
            fail(element,
                 QStringLiteral("wrong number of arguments: <atleast min=\"%1\"> takes at least %2, has %3")
                     .arg(k)
                     .arg(qMax(k, 2))
                     .arg(n));
        setGate(node, kVoteGate, args, k);
        break;
    }
    default: {
        need(1, INT_MAX);
        const int low = attributeInteger(element, word(TagMin));
        const int high = attributeInteger(element, word(TagMax));
        if (low < 0 || high < low)
            fail(element,
                 QStringLiteral("<cardinality> takes 0 <= min <= max, has min %1 and max %2")
                     .arg(low)
                     .arg(high));
        // At least `low` and not more than `high`, that is not at least high + 1; a bound that cannot bind
        // is left out.
        const bool lowBinds = low > 0;
        // With three arguments, max 3 or more excludes nothing, and max 2 excludes the case of all
        // three.
        const bool highBinds = high < n;
        if (!lowBinds && !highBinds) {
            makeConstant(node, true);
        } else if (!highBinds) {
            // `low` may still exceed the number of arguments: min 4, max 5 over three arguments
            // gets here, and makeVote turns it into the constant false.
            makeVote(node, low, args);
        } else if (!lowBinds) {
            // Min 0, max 1 over three arguments becomes NOT(at least 2 of 3).
            const int over = helper(node, word(TagMax));
            makeVote(over, high + 1, args);
            setGate(node, kNotGate, {over});
        } else {
            // Min 1, max 2 over four arguments becomes (at least 1 of 4) AND NOT(at least 3 of 4).
            // Both votes share the same argument nodes. As `high` is below n here, high + 1 cannot
            // overflow or exceed n.
            const int atLeast = helper(node, word(TagMin));
            makeVote(atLeast, low, args);
            const int notOver = helper(node, word(TagNot));
            const int over = helper(node, word(TagMax));
            makeVote(over, high + 1, args);
            setGate(notOver, kNotGate, {over});
            setGate(node, gateType(TagAnd), {atLeast, notOver});
        }
    }
    }
}

void MefGates::fillGate(int index)
{
    const Definition &gate = definitions[std::size_t(index)];
    // The formula is not optional, so onlyContent throws when there is none and the index is valid
    // below.
    const int formula
        = onlyContent(gate.element, QStringLiteral("the formula of gate \"%1\"").arg(gate.name), false);
    if (isConnective(code(formula))) {
        expandConnective(gate.node, formula, gate.container);
        return;
    }
    // A formula that is a lone reference or constant has no connective to give the gate its type,
    // so the gate becomes an OR with that one child.
    int counter = 0;
    const int only = argument(formula, gate.node, &counter, gate.container);
    setGate(gate.node, kOrGate, {only});
}

} // namespace MefReading
