// Per-pod settings of a Kafka Connect worker, evaluated by the init container
// with the external values "podName" and "data" (the text of data.json).
local podName = std.extVar('podName');
local data = std.parseJson(std.extVar('data'));
local parts = std.split(podName, '-');
local podId = parts[std.length(parts) - 1];
local componentName = std.join('-', parts[0:std.length(parts) - 1]);
local ordinal = std.parseInt(podId);
// The pod's entry of a ","-separated list, when the list has one.
local entry(list, fallback) =
  local entries = if list == '' then [] else std.split(list, ',');
  if ordinal < std.length(entries) && entries[ordinal] != '' then entries[ordinal] else fallback;
local endpoint = entry(data.externalHostName,
                       std.join('.', [podName, componentName, data.namespace, data.k8sClusterDomain]));
{
  'jvm.config': {
    '-Djava.rmi.server.hostname': endpoint,
  },
  'log4j.properties': {
    'log4j.appender.stdout.layout.fields': 'app:%s,clusterId:%s,server:%s' % [componentName, data.namespace, podId],
  },
  'connect.properties': {
    'rest.advertised.host.name': endpoint,
    'rest.advertised.port': entry(data.hostPorts, '8083'),
  },
}
