// The path of a cycle that a depth-first walk met, as the reader's and the writer's messages name it.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>

// `stack` is the walk's path (a node and its next child each); `back` is the node on it met again, and
// `name(node)` names a node. Gives "A -> B -> A": from `back`'s place on the path to the end, then `back`.
template<typename Name>
QString cyclePath(const std::vector<std::pair<int, std::size_t>> &stack, int back, const Name &name)
{
    QStringList path;
    std::size_t from = 0;
    while (stack[from].first != back)
        ++from;
    for (std::size_t i = from; i < stack.size(); ++i)
        path.append(name(stack[i].first));
    path.append(name(back));
    return path.join(QStringLiteral(" -> "));
}
