// Per-pod broker settings. External values: podName, data (data.json),
// rackLabels (a JSON list of node-label keys) and nodeLabels (a JSON object of
// the node's labels).
local data = std.parseJson(std.extVar('data'));
local rackLabels = std.parseJson(std.extVar('rackLabels'));
local nodeLabels = std.parseJson(std.extVar('nodeLabels'));
local podName = std.extVar('podName');

local parts = std.split(podName, '-');
local podOrdinal = parts[std.length(parts) - 1];
local componentName = std.join('-', parts[0:std.length(parts) - 1]);
local podId = std.parseInt(podOrdinal);
local brokerId = podId + data.brokerIdOffset;
local endpoint = std.join('.', [podName, componentName, data.namespace, data.k8sClusterDomain]);

local rack =
  if std.length(rackLabels) > 0 then
    local key = rackLabels[0];
    if std.objectHas(nodeLabels, key) then nodeLabels[key]
    else error 'the node of pod ' + podName + ' has no rack label ' + std.escapeStringJson(key)
  else if data.azCount > 0 then std.toString(podId % data.azCount)
  else podId;

local piggyback = data.tokenPiggybackReplication;

local address(l) =
  local name = std.asciiUpper(l.name);
  local port = if std.objectHas(l, 'advertisedPort') then l.advertisedPort else l.port;
  name + '://' +
  if !std.objectHas(l, 'externalAccess') then
    endpoint + ':' + l.port
  else if l.externalAccessType == 'nodePort' then
    l.domainName + ':' + (
      if piggyback && name == 'REPLICATION' then l.nodePortOffset + 2 * podId + 2
      else if piggyback && name == 'TOKEN' then l.nodePortOffset + 2 * podId + 3
      else l.nodePortOffset + podId + 1)
  else if l.externalAccessType == 'staticForPortBasedRouting' then
    l.staticHost + ':' + (
      if piggyback && name == 'REPLICATION' then l.staticPortOffset + 2 * podId
      else if piggyback && name == 'TOKEN' then l.staticPortOffset + 2 * podId + 1
      else l.staticPortOffset + podId)
  else if l.externalAccessType == 'staticForHostBasedRouting' then
    l.brokerPrefix + podId + '.' + l.staticDomain + ':' + l.staticPort
  else
    l.brokerPrefix + podId + '.' + l.domainName + ':' + port;

local tollan = data.tollanListenerSettings;
local tollanPrefix = if std.objectHas(tollan, 'brokerPrefix') then tollan.brokerPrefix else '';
local tollanAddress =
  tollan.httpSchema + '://' +
  if !std.objectHas(tollan, 'externalAccessType') then
    endpoint + ':' + tollan.port
  else if tollan.externalAccessType == 'nodePort' then
    tollan.domainName + ':' + (tollan.nodePortOffset + podId + 1)
  else if tollan.externalAccessType == 'loadBalancer' || tollan.externalAccessType == 'route' then
    tollanPrefix + podId + '.' + tollan.domainName + ':' + tollan.port
  else
    tollan.domainName + ':' + tollan.port;

{
  'jvm.config': {
    '-Djava.rmi.server.hostname': endpoint,
  },
  'log4j.properties': {
    'log4j.appender.stdout.layout.fields': 'app:' + componentName + ',clusterId:' + data.namespace + ',server:' + podOrdinal,
  },
  'kafka.properties': {
    'broker.id': std.toString(brokerId),
    'advertised.listeners': std.join(',', [address(l) for l in data.listenerSettings]),
    'broker.rack': rack,
  } + (if data.tollanEnabled then { 'ostrel.metadata.server.advertised.listeners': tollanAddress } else {}),
}
