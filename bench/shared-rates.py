#!/usr/bin/env python3
# A bench tree with the model's numbers: every basic event's probability an exponential of one of
# PARAMETERS shared lognormal rates (error factor 3), scaled so that its point value at the mission time is
# the tree's own, for timing correlated uncertainty, the curve and the SIL figures:
#     bench/shared-rates.py ../shared/bench/jbd9601.json '{"uncertainty": {}}' > tree.json
# Options: a JSON object put into the document as its "options"; PARAMETERS defaults to 20.
import json, math, sys

def make(tree, options, parameters=20, mission=8760.0, mean_rate=1e-6):
    document = json.load(open(tree))
    names = ['lambda%d' % k for k in range(parameters)]
    document['parameters'] = [{'name': n, 'distribution': {'type': 'lognormal', 'mean': mean_rate,
                                                          'errorFactor': 3}} for n in names]
    document['missionTime'] = mission
    events = [n for n in document['nodes'] if n.get('type') == 'basic-event']
    for i, node in enumerate(events):
        data = node.setdefault('data', {})
        p = min(max(data.get('unavailability', 0.0), 0.0), 1.0 - 1e-12)
        scale = -math.log1p(-p) / (mission * mean_rate)
        rate = {'mul': [scale, {'parameter': names[i % parameters]}]}
        data['expression'] = {'exponential': [rate, {'system-mission-time': []}]}
    document['options'] = options
    return document

if __name__ == '__main__':
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    json.dump(make(sys.argv[1], json.loads(sys.argv[2]), count), sys.stdout)
