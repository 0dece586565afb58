// Per-pod KRaft controller settings. External values: podName and data
// (data.json).
local data = std.parseJson(std.extVar('data'));
local podName = std.extVar('podName');

local parts = std.split(podName, '-');
local podOrdinal = parts[std.length(parts) - 1];
local componentName = std.join('-', parts[0:std.length(parts) - 1]);
local nodeId = std.parseInt(podOrdinal) + data.brokerIdOffset;
local endpoint = std.join('.', [podName, componentName, data.namespace, data.k8sClusterDomain]);

{
  'jvm.config': {
    '-Djava.rmi.server.hostname': endpoint,
  },
  'log4j.properties': {
    'log4j.appender.stdout.layout.fields': 'app:' + componentName + ',clusterId:' + data.namespace + ',server:' + podOrdinal,
  },
  'kafka.properties': {
    'broker.id': std.toString(nodeId),
    'node.id': std.toString(nodeId),
  },
}
