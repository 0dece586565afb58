// Per-pod settings of a KafkaPortico gateway, evaluated by the init container
// with the external values "podName" and "data" (the text of data.json).
local podName = std.extVar('podName');
local data = std.parseJson(std.extVar('data'));
local parts = std.split(podName, '-');
local podId = parts[std.length(parts) - 1];
local componentName = std.join('-', parts[0:std.length(parts) - 1]);
local endpoint = std.join('.', [podName, componentName, data.namespace, data.k8sClusterDomain]);
{
  'jvm.config': {
    '-Djava.rmi.server.hostname': endpoint,
  },
  'log4j.properties': {
    'log4j.appender.stdout.layout.fields': 'app:%s,clusterId:%s,server:%s' % [componentName, data.namespace, podId],
  },
  'kafkaportico.properties': {
    id: podId,
    'host.name': endpoint,
  },
}
