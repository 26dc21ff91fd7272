#!/usr/bin/env python3
# A random fault tree with NOT and vote gates whose first-reach diagram is large, for timing the
# probability-only answer of a top that is not monotone:
#     bench/nonmonotone-tree.py 480 args=3.3 > tree.json
# gives 186 events, 101 AND/OR gates, 30 NOT and 8 vote gates and a first-reach diagram of 1,459,175
# nodes (sha256 06d936bb...86872). Other seeds and key=value settings give other trees.
import json, random, sys

def make(seed, events=186, andor=100, nots=30, votes=8, share_events=0.3, share_gates=0.15, args=3.0):
    rnd = random.Random(seed)
    gates = []
    kinds = ['and'] * (andor // 2) + ['or'] * (andor - andor // 2) + ['not'] * nots + ['vote'] * votes
    rnd.shuffle(kinds)
    kinds = ['or'] + kinds
    for i, k in enumerate(kinds):
        gates.append({'id': 'G%d' % i if i else 'root', 'kind': k, 'children': []})
    ev = ['B%d' % i for i in range(events)]
    nodes_unused_g = list(range(1, len(gates)))
    unused_e = list(ev)
    rnd.shuffle(unused_e)
    # The children of gate i: later gates or events. A NOT gate hangs only under AND gates where it can,
    # and is never shared, so that the top does not collapse to a constant.
    for i, g in enumerate(gates):
        n = 1 if g['kind'] == 'not' else max(2, int(rnd.expovariate(1.0 / (args - 1))) + 2)
        if g['kind'] == 'vote':
            n = max(n, 3)
        for c in range(n):
            later = [j for j in nodes_unused_g if j > i and (g['kind'] == 'and' or gates[j]['kind'] != 'not')]
            if later and rnd.random() < 0.45:
                j = rnd.choice(later)
                nodes_unused_g.remove(j)
                g['children'].append(gates[j]['id'])
            elif rnd.random() < share_gates and i + 1 < len(gates) and g['kind'] != 'not':
                j = rnd.randrange(i + 1, len(gates))
                if gates[j]['kind'] != 'not':
                    g['children'].append(gates[j]['id'])
            elif unused_e and rnd.random() > share_events:
                g['children'].append(unused_e.pop())
            else:
                g['children'].append(rnd.choice(ev))
        g['children'] = list(dict.fromkeys(g['children']))
        if g['kind'] == 'vote':
            g['k'] = rnd.randint(2, max(2, len(g['children']) - 1))
    # Every gate and event not reached yet hangs under an earlier gate.
    for j in nodes_unused_g:
        i = rnd.randrange(0, j)
        while gates[i]['kind'] == 'not' or (gates[j]['kind'] == 'not' and gates[i]['kind'] != 'and' and any(g['kind'] == 'and' for g in gates[:j])):
            i = rnd.randrange(0, j)
        gates[i]['children'].append(gates[j]['id'])
    for e in unused_e:
        i = rnd.randrange(0, len(gates))
        while gates[i]['kind'] == 'not':
            i = rnd.randrange(0, len(gates))
        gates[i]['children'].append(e)
    nodes, edges = [], []
    for g in gates:
        data = {'eventSn': g['id'], 'eventDescription': g['id']}
        if g['kind'] == 'vote':
            data['k'] = g['k']
        nodes.append({'id': g['id'], 'type': g['kind'] + '-gate', 'data': data})
        for c in g['children']:
            edges.append({'source': g['id'], 'target': c})
    for e in ev:
        nodes.append({'id': e, 'type': 'basic-event',
                      'data': {'eventSn': e, 'eventDescription': e,
                               'unavailability': round(rnd.uniform(0.001, 0.1), 6)}})
    return {'nodes': nodes, 'edges': edges}

if __name__ == '__main__':
    seed = int(sys.argv[1])
    kw = {}
    for a in sys.argv[2:]:
        k, v = a.split('=')
        kw[k] = float(v) if '.' in v else int(v)
    json.dump(make(seed, **kw), sys.stdout)
