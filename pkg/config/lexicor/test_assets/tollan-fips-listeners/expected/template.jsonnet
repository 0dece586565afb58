// Per-pod settings of a Lexicor instance, evaluated by the init container with
// the external values "podName" and "data" (the text of data.json).
local podName = std.extVar('podName');
local data = std.parseJson(std.extVar('data'));
local parts = std.split(podName, '-');
local podId = parts[std.length(parts) - 1];
local componentName = std.join('-', parts[0:std.length(parts) - 1]);
local ordinal = std.parseInt(podId);
// The pod's entry of a ","-separated list, or null when the list has none.
local entry(list) =
  local entries = if list == '' then [] else std.split(list, ',');
  if ordinal < std.length(entries) && entries[ordinal] != '' then entries[ordinal] else null;
local external = entry(data.externalEndpointsNoPort);
local endpoint = if external != null then external
                 else std.join('.', [podName, componentName, data.namespace, data.k8sClusterDomain]);
local port = entry(data.hostPorts);
{
  'jvm.config': {
    '-Djava.rmi.server.hostname': endpoint,
  },
  'log4j.properties': {
    'log4j.appender.stdout.layout.fields': 'app:%s,clusterId:%s,server:%s' % [componentName, data.namespace, podId],
  },
  'lexicor.properties': {
    'host.name': endpoint,
  } + (if port != null then { 'host.port': port } else {}),
}
