// Per-pod ZooKeeper settings. External values: podName and data (data.json).
local data = std.parseJson(std.extVar('data'));
local podName = std.extVar('podName');

local parts = std.split(podName, '-');
local podOrdinal = parts[std.length(parts) - 1];
local componentName = std.join('-', parts[0:std.length(parts) - 1]);
local serverId = std.parseInt(podOrdinal) + data.myIdOffset;
local endpoint = std.join('.', [podName, componentName, data.namespace, data.k8sClusterDomain]);

{
  'jvm.config': {
    '-Djava.rmi.server.hostname': endpoint,
  },
  'log4j.properties': {
    'log4j.appender.stdout.layout.fields': 'app:' + componentName + ',clusterId:' + data.namespace + ',server:' + podOrdinal,
  },
  myid: {
    [std.toString(serverId)]: '',
  },
  'zookeeper.properties': {},
}
