// The top gate, the substitutions that constrain it, and the tree under it as the document holds it.
#include "meftop.h"

#include <QStringList>

#include "cyclepath.h"
#include "mefvocabulary.h"

namespace MefReading {

// Settles which gate is the top and reshapes the graph in `nodes` until it can be written as a
// tree of events and gates. chooseTop finds the root, applySubstitutions puts constraints beside
// it, foldConstants removes the house events below it, and warnLeftOut reports what the top does
// not reach. Folding relies on a graph without cycles, so checkCycles has to pass first. Adding
// constraints and folding both rewrite child lists and may add nodes, so an order from reachOrder
// holds only until the next such change.
std::vector<int> MefTop::reachOrder(int top) const
{
    // Depth first, each node where it is first reached.
    std::vector<bool> seen(nodes.size(), false);
    std::vector<int> order {top};
    seen[std::size_t(top)] = true;
    // Each entry is a node and the position of its next child. The explicit stack replaces
    // recursion, which a very long chain of gates could exhaust.
    std::vector<std::pair<int, std::size_t>> stack {{top, 0}};
    while (!stack.empty()) {
        cancel.step();
        const std::vector<int> &list = nodes[std::size_t(stack.back().first)].children;
        if (stack.back().second == list.size()) {
            stack.pop_back();
            continue;
        }
        const int child = list[stack.back().second++];
        // Marked when pushed, so a node shared by several gates enters the order once, under the
        // parent that reaches it first.
        if (!seen[std::size_t(child)]) {
            seen[std::size_t(child)] = true;
            order.push_back(child);
            stack.emplace_back(child, 0);
        }
    }
    return order;
}

// Works out bottom-up which nodes are constant and rewrites the gates above them without those
// inputs. `order` must be the current reachOrder of `top`. Returns false, with nothing changed,
// when no house event is reached; after true, the caller's order may be out of date.
bool MefTop::foldConstants(int top, const std::vector<int> &order)
{
    // Open stands for a node whose value depends on basic events; it is also the starting value,
    // so basic events need no entry of their own.
    enum Truth : char { Open, True, False };
    bool any = false;
    for (int node : order)
        any = any || nodes[std::size_t(node)].type == kHouseEvent;
    if (!any)
        return false;
    warnFoldedHouseEvents(order);

    // Children before parents: the reverse of the order in which each node is first reached is not enough
    // for a shared node, so each gate waits until every child is done.
    std::vector<char> truth(nodes.size(), Open);
    std::vector<char> done(nodes.size(), 0);
    std::vector<std::pair<int, std::size_t>> stack {{top, 0}};
    done[std::size_t(top)] = 1;
    while (!stack.empty()) {
        cancel.step();
        const int index = stack.back().first;
        const std::vector<int> &list = nodes[std::size_t(index)].children;
        if (stack.back().second < list.size()) {
            const int child = list[stack.back().second++];
            // `done` is set when a node is pushed, not when it is finished. Without cycles, a
            // marked but unfinished child cannot occur, as it would have to be an ancestor. So
            // each child has its final truth when its gate is popped.
            if (!done[std::size_t(child)]) {
                done[std::size_t(child)] = 1;
                stack.emplace_back(child, 0);
            }
            continue;
        }
        stack.pop_back();
        Node &node = nodes[std::size_t(index)];
        if (node.type == kHouseEvent) {
            truth[std::size_t(index)] = node.probability == 1 ? True : False;
            continue;
        }
        if (node.type == kBasicEvent)
            continue;
        // A separate list, so that setGate is not handed the very child list it replaces.
        std::vector<int> open;
        int trues = 0;
        int falses = 0;
        for (int child : node.children) {
            const char value = truth[std::size_t(child)];
            if (value == Open)
                open.push_back(child);
            else
                ++(value == True ? trues : falses);
        }
        // Without a constant input the gate stays exactly as it was, its type included.
        if (trues == 0 && falses == 0)
            continue;
        const int n = int(open.size());
        char result = Open;
        if (node.type == kNotGate) {
            result = trues > 0 ? False : True;
        } else if (node.type == kVoteGate) {
            // Each true input already counts towards k, and false ones just fall away. At least 3
            // of (true, false, a, b) leaves k = 2 and n = 2, a vote of 2 on a and b. With no open
            // input left, either k <= 0 or k > n holds, so no empty vote gate arises.
            const int k = node.k - trues;
            if (k <= 0)
                result = True;
            else if (k > n)
                result = False;
            else if (n == 1)
                setGate(index, kOrGate, open);
            else
                setGate(index, kVoteGate, open, k);
        } else if (node.type == gateType(TagAnd)) {
            // One false input decides the gate; with none, n == 0 means that all inputs were true.
            // A single open input is passed on through an or-gate, the form used here for a gate
            // that merely repeats its child.
            if (falses > 0 || n == 0)
                result = falses > 0 ? False : True;
            else
                setGate(index, n == 1 ? kOrGate : gateType(TagAnd), open);
        } else if (node.type == kOrGate) {
            if (trues > 0 || n == 0)
                result = trues > 0 ? True : False;
            else
                setGate(index, kOrGate, open);
        } else {
            // An odd number of true inputs turns the parity of the others around.
            const bool turned = trues % 2 == 1;
            if (n == 0) {
                result = turned ? True : False;
            } else if (n == 1) {
                setGate(index, turned ? kNotGate : kOrGate, open);
            } else if (!turned) {
                setGate(index, gateType(TagXor), open);
            } else {
                // A true input to xor(true, a, b) gives the negation of xor(a, b), which takes two
                // gates: the new one holds the parity and this one negates it. Adding a node may
                // move the others, so `node` must not be used from here on.
                const int parity = helper(index, word(TagXor));
                setGate(parity, gateType(TagXor), open);
                setGate(index, kNotGate, {parity});
                // Both vectors are indexed by node and must grow along with `nodes`. The new gate
                // counts as done, since its inputs have been worked through already.
                truth.push_back(Open);
                done.push_back(1);
            }
        }
        // A gate found constant keeps its old children. Its parents leave it out when their turn
        // comes, which takes it out of the tree; only the top has no parent to do so and is
        // handled after the loop.
        truth[std::size_t(index)] = result;
    }
    if (truth[std::size_t(top)] != Open) {
        const bool value = truth[std::size_t(top)] == True;
        // An and-gate without children is true and an or-gate without children is false, so the
        // constant can be written without a house event.
        setGate(top, value ? gateType(TagAnd) : kOrGate, {});
        warn(nodes[std::size_t(top)].where,
             value ? QStringLiteral("the top gate \"%1\" is always true: the document is that constant, "
                                    "one empty cut set")
                         .arg(nodes[std::size_t(top)].id)
                   : QStringLiteral("the top gate \"%1\" is always false: the document is that constant, "
                                    "no cut set")
                         .arg(nodes[std::size_t(top)].id));
    }
    return true;
}

// Goes through `order` so that the warnings follow the tree and a shared house event is reported
// once. A node no house event definition points to, such as a constant within a formula, gets no
// warning.
void MefTop::warnFoldedHouseEvents(const std::vector<int> &order)
{
    std::vector<int> houseDefinition(nodes.size(), -1);
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        if (definitions[i].kind == Kind::HouseEvent)
            houseDefinition[std::size_t(definitions[i].node)] = int(i);
    }
    for (int node : order) {
        const int definition = houseDefinition[std::size_t(node)];
        if (definition >= 0)
            warn(tree.location(definitions[std::size_t(definition)].element),
                 QStringLiteral("house event \"%1\" is the constant %2, folded into the gates that use it")
                     .arg(definitions[std::size_t(definition)].name,
                          nodes[std::size_t(node)].probability == 1 ? QStringLiteral("true")
                                                                    : QStringLiteral("false")));
    }
}

// Writes each substitution as "not hypothesis, or target" and joins these to the top by an
// and-gate. With hypothesis h and target t the top becomes and(model, or(not h, t)). A hypothesis
// may name the top itself and so close a loop, which checkCycles can find only when it runs
// afterwards.
void MefTop::applySubstitutions(int top)
{
    std::vector<int> constraints;
    QStringList applied;
    for (const auto &[element, container] : substitutions) {
        const QString name = token(tree.at(element).attribute(word(AttrName)));
        const QString title = name.isEmpty() ? QStringLiteral("the substitution")
                                             : QStringLiteral("substitution \"%1\"").arg(name);
        int hypothesis = -1;
        int source = -1;
        int target = -1;
        for (int child : children(element)) {
            // The pointer picks the variable to fill, so one test below catches a second
            // hypothesis, source or target alike.
            int *slot = code(child) == TagHypothesis ? &hypothesis
                : code(child) == TagSource           ? &source
                : code(child) == TagTarget           ? &target
                                                     : nullptr;
            if (!slot) {
                if (!isDescriptive(code(child)))
                    unsupported(child);
                continue;
            }
            if (*slot >= 0)
                fail(child, QStringLiteral("%1 has a second <%2>").arg(title, tree.at(child).tag));
            *slot = child;
        }
        if (hypothesis < 0 || target < 0)
            fail(element, QStringLiteral("%1 takes a <hypothesis> and a <target>").arg(title));
        if (source >= 0)
            fail(source,
                 QStringLiteral("%1 takes events out of cut sets (its <source>), which no fault-tree "
                                "document can express; the model is refused rather than read as another")
                     .arg(title));
        const std::vector<int> &targets = children(target);
        if (targets.empty())
            fail(target, QStringLiteral("wrong number of arguments: the <target> of %1 is empty").arg(title));
        std::vector<int> targetNodes;
        bool alwaysFalse = false;
        for (int child : targets) {
            // A constant is accepted only as the sole target. True constrains nothing: leaving the
            // loop with no target nodes makes the test below skip the substitution. False means
            // that the hypothesis must not hold.
            if (code(child) == TagConstant && targets.size() == 1) {
                if (attributeTruth(child)) {
                    warn(tree.location(element),
                         QStringLiteral("%1 has the target true, so no effect").arg(title));
                    break;
                }
                alwaysFalse = true;
            } else if (code(child) == TagBasicEvent) {
                targetNodes.push_back(resolveEvent(child, container));
            } else {
                fail(child,
                     QStringLiteral("the <target> of %1 takes basic events or one constant, not <%2>")
                         .arg(title, tree.at(child).tag));
            }
        }
        if (!alwaysFalse && targetNodes.empty())
            continue;
        const int formula = onlyContent(hypothesis, QStringLiteral("the hypothesis of %1").arg(title), false);
        const int constraint = helper(top, name.isEmpty() ? QStringLiteral("substitution") : name);
        // Errors and warnings about the constraint point to the substitution, not to the top gate
        // it hangs under.
        nodes[std::size_t(constraint)].where = tree.location(element);
        int counter = 0;
        const int premise = argument(formula, constraint, &counter, container);
        const int premiseFalse = helper(constraint, word(TagNot));
        setGate(premiseFalse, kNotGate, {premise});
        // "Not h, or false" is just "not h", so the or-gate has a single child.
        if (alwaysFalse) {
            setGate(constraint, kOrGate, {premiseFalse});
        } else if (targetNodes.size() == 1) {
            setGate(constraint, kOrGate, {premiseFalse, targetNodes[0]});
        } else {
            // Several targets must all hold when the hypothesis does, so they are joined by an
            // and-gate first; listing them in the or-gate would ask for only one of them.
            const int all = helper(constraint, word(TagTarget));
            setGate(all, gateType(TagAnd), targetNodes);
            setGate(constraint, kOrGate, {premiseFalse, all});
        }
        constraints.push_back(constraint);
        applied.append(name.isEmpty() ? QStringLiteral("(unnamed)") : name);
    }
    // Substitutions without effect leave the top untouched, with no extra gate above the model.
    if (constraints.empty())
        return;
    // The model's own top moves under a gate of its own; the top keeps its id and label.
    const int model = helper(top, QStringLiteral("model"));
    Node &inner = nodes[std::size_t(model)];
    const Node &outer = nodes[std::size_t(top)];
    inner.type = outer.type;
    inner.children = outer.children;
    inner.k = outer.k;
    // The model goes first, so that it also comes before the constraints in the depth-first order.
    constraints.insert(constraints.begin(), model);
    setGate(top, gateType(TagAnd), constraints);
    warn(nodes[std::size_t(top)].where,
         QStringLiteral("the top gate \"%1\" holds with the substitutions %2 as constraints: each hypothesis "
                        "implies its target")
             .arg(nodes[std::size_t(top)].id, applied.join(QStringLiteral(", "))));
}

// Starts from every node, so a cycle among gates the top does not use is refused as well. The
// state is 0 for a node not yet met, 1 for one on the current path and 2 for one finished with
// everything below it.
void MefTop::checkCycles() const
{
    // Depth first over every node, iteratively: a chain of gates may be as long as the model is large.
    std::vector<char> state(nodes.size(), 0);
    std::vector<std::pair<int, std::size_t>> stack;
    for (std::size_t start = 0; start < nodes.size(); ++start) {
        if (state[start] != 0)
            continue;
        stack.emplace_back(int(start), 0);
        state[start] = 1;
        while (!stack.empty()) {
            cancel.step();
            const int node = stack.back().first;
            const std::vector<int> &list = nodes[std::size_t(node)].children;
            if (stack.back().second == list.size()) {
                state[std::size_t(node)] = 2;
                stack.pop_back();
                continue;
            }
            const int child = list[stack.back().second++];
            // With a using b, b using c and c using a, the walk stands at c when it meets a in
            // state 1, and the stack holds the loop. A child in state 2 is merely shared and is
            // passed over. The error is placed at the gate whose input closes the loop.
            if (state[std::size_t(child)] == 0) {
                state[std::size_t(child)] = 1;
                stack.emplace_back(child, 0);
            } else if (state[std::size_t(child)] == 1) {
                const QString path
                    = cyclePath(stack, child, [this](int n) { return nodes[std::size_t(n)].id; });
                throw ModelError {nodes[std::size_t(node)].where, QStringLiteral("cycle: %1").arg(path)};
            }
        }
    }
}

// Takes the gate the options name, else the single gate that is no node's child. Returns an index
// into `nodes`, not into `definitions`.
int MefTop::chooseTop() const
{
    if (!options.top.isEmpty()) {
        // Container -1 stands for a reference from outside every fault tree: a public name or a
        // full path is found, a private bare name is not.
        const int found = resolve(events, token(options.top), -1);
        if (found < 0 || definitions[std::size_t(found)].kind != Kind::Gate)
            throw ModelError {XmlLocation {},
                              QStringLiteral("no gate \"%1\" to take as the top").arg(options.top)};
        return definitions[std::size_t(found)].node;
    }
    std::vector<bool> used(nodes.size(), false);
    for (const Node &node : nodes) {
        // Counts the children as steps too, so that a few gates with very many inputs do not delay
        // a cancel.
        cancel.step(1 + int(node.children.size()));
        for (int child : node.children)
            used[std::size_t(child)] = true;
    }
    std::vector<int> roots;
    // Goes through the definitions and not the nodes, so gates made for nested formulas are never
    // candidates for the top.
    for (const Definition &definition : definitions) {
        if (definition.kind == Kind::Gate && !used[std::size_t(definition.node)])
            roots.push_back(definition.node);
    }
    // Either the model defines no gate, or each of its gates is the child of some node.
    if (roots.empty())
        throw ModelError {XmlLocation {}, QStringLiteral("the model has no top gate")};
    if (roots.size() > 1) {
        // Names at most five: seven such gates give five ids and "...". The error points to the
        // second, the first one that is too many.
        QStringList names;
        for (std::size_t i = 0; i < roots.size() && i < 5; ++i)
            names.append(nodes[std::size_t(roots[i])].id);
        if (roots.size() > 5)
            names.append(QStringLiteral("..."));
        throw ModelError {nodes[std::size_t(roots[1])].where,
                          QStringLiteral("%1 gates have no parent (%2); name the top gate")
                              .arg(roots.size())
                              .arg(names.join(QStringLiteral(", ")))};
    }
    return roots[0];
}

// `reached` is indexed by node. Taken after foldConstants, it would lack the folded house events
// and constant gates, and they would be reported here as not under the top.
void MefTop::warnLeftOut(const std::vector<bool> &reached, int top)
{
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        cancel.step();
        const Definition &definition = definitions[i];
        bool left = false;
        if (definition.kind == Kind::Group) {
            // A group counts as left out only when none of its members is reached, and then gets
            // one warning. Its members get none of their own, since the next branch passes over
            // definitions that have a group.
            left = true;
            for (int member : groupMembers.value(int(i)))
                left = left && !reached[std::size_t(definitions[std::size_t(member)].node)];
        } else if (definition.kind != Kind::Parameter && definition.group < 0) {
            left = !reached[std::size_t(definition.node)];
        }
        if (left)
            warn(tree.location(definition.element),
                 QStringLiteral("%1 \"%2\" is not under the top gate \"%3\"; left out")
                     .arg(kindName(definition.kind), definition.name, nodes[std::size_t(top)].id));
        // Parameters have no place under the top and are never reported as left out; what is told
        // here is that the events sharing the distribution no longer share it in the document.
        if (definition.kind == Kind::Parameter && definition.distributionUses > 1)
            warn(tree.location(definition.element),
                 QStringLiteral(
                     "parameter \"%1\" gives its distribution to %2 basic events; each keeps a copy "
                     "of its own")
                     .arg(definition.name)
                     .arg(definition.distributionUses));
    }
}

} // namespace MefReading
