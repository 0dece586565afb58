#!/usr/bin/env bash
# Deletes test namespaces so that nothing of them stays behind:
#   bash test/controlplane/delete-namespace.sh NAMESPACE...
# The finalizers of every object in them are removed first (whoever would
# handle them, such as a test's manager, may be gone), then each namespace is
# deleted without waiting; the control plane's namespace controller removes the
# rest. Uses KUBECONFIG and $OSTREL_CONTROLPLANE_KUBECTL (default kubectl).
# Failures are ignored: this runs in clean-ups, also after a failed test.
kubectl=${OSTREL_CONTROLPLANE_KUBECTL:-kubectl}
(($#)) || exit 0
kinds=$("$kubectl" api-resources --namespaced --verbs=list,patch -o name 2>/dev/null | paste -sd, -)
for ns in "$@"; do
  if [ -n "$kinds" ]; then
    "$kubectl" -n "$ns" get "$kinds" --ignore-not-found \
      -o jsonpath='{range .items[?(@.metadata.finalizers)]}{.kind} {.apiVersion} {.metadata.name}{"\n"}{end}' 2>/dev/null |
      while read -r kind apiv name; do
        [ -n "$name" ] || continue
        # "Kafka" of "platform.ostrel.example/v1beta1" as kubectl names it: Kafka.v1beta1.platform.ostrel.example
        case "$apiv" in */*) res="$kind.${apiv#*/}.${apiv%%/*}" ;; *) res="$kind" ;; esac
        "$kubectl" -n "$ns" patch "$res" "$name" --type=merge -p '{"metadata":{"finalizers":null}}' >/dev/null 2>&1
      done
  fi
  "$kubectl" delete namespace "$ns" --wait=false --ignore-not-found >/dev/null 2>&1
done
exit 0
