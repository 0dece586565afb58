// The test cluster's one node: kubemark's hollow kubelet over the fake remote
// container runtime, wired as cmd/kubemark wires its kubelet (fake image
// service, stub container manager, fake cAdvisor, fake prober that reports
// every running container ready). It registers a Node, renews its Lease,
// runs the pods the scheduler binds to it (no processes: the runtime only
// records containers) and reports their status as a kubelet does.
//
// The fake runtime never ends a container, so a pod with an init container
// would stay "Init:0/1" for ever. The containers named by --end-containers
// (default "config-init-container", the operator's configuration init
// container) are ended here with exit code 0 once they have started.
//
// The pod IPs the fake runtime reports lead nowhere; nothing may connect to
// them.
package main

import (
	"context"
	"flag"
	"fmt"
	"os"
	"os/signal"
	"strings"
	"syscall"
	"time"

	cadvisorapi "github.com/google/cadvisor/lib/model"
	v1 "k8s.io/api/core/v1"
	clientset "k8s.io/client-go/kubernetes"
	"k8s.io/client-go/tools/clientcmd"
	_ "k8s.io/component-base/metrics/prometheus/restclient" // client metric registration
	"k8s.io/component-base/version"
	runtimeapi "k8s.io/cri-api/pkg/apis/runtime/v1"
	remote "k8s.io/cri-client/pkg"
	fakeremote "k8s.io/cri-client/pkg/fake"
	"k8s.io/klog/v2"
	cadvisortest "k8s.io/kubernetes/pkg/kubelet/cadvisor/testing"
	"k8s.io/kubernetes/pkg/kubelet/cm"
	"k8s.io/kubernetes/pkg/kubemark"
)

func main() {
	var (
		kubeconfig    = flag.String("kubeconfig", "", "kubeconfig of the API server")
		nodeName      = flag.String("name", "ostrel-node-0", "name of the Node")
		address       = flag.String("address", "127.0.0.1", "address the kubelet's own servers bind to")
		port          = flag.Int("kubelet-port", 0, "port of the kubelet's server (0: a free one is required)")
		maxPods       = flag.Int("max-pods", 250, "pods the node takes")
		endContainers = flag.String("end-containers", "config-init-container",
			"comma-separated names of containers that end with exit code 0 once started")
		cpus   = flag.Int("cpus", 64, "CPUs the node reports")
		memory = flag.Uint64("memory-gib", 256, "memory the node reports, GiB")
	)
	klog.InitFlags(nil)
	flag.Parse()
	if *kubeconfig == "" || *port == 0 {
		fmt.Fprintln(os.Stderr, "hollow-node: --kubeconfig and --kubelet-port are required")
		os.Exit(2)
	}
	klog.Infof("hollow node %s, version %+v", *nodeName, version.Get())

	ctx, stop := signal.NotifyContext(context.Background(), syscall.SIGINT, syscall.SIGTERM)
	defer stop()
	machine := &machineInfo{Fake: cadvisortest.Fake{NodeName: *nodeName}, cpus: *cpus, memory: *memory << 30}
	if err := run(ctx, *kubeconfig, *nodeName, *address, *port, *maxPods, *endContainers, machine); err != nil {
		klog.Errorf("hollow node: %v", err)
		os.Exit(1)
	}
}

// machineInfo is the fake cAdvisor with the capacity the flags give: the
// pods of every test share the one node, and their requests must fit.
type machineInfo struct {
	cadvisortest.Fake
	cpus   int
	memory uint64
}

func (m *machineInfo) MachineInfo(logger klog.Logger) (*cadvisorapi.MachineInfo, error) {
	info, err := m.Fake.MachineInfo(logger)
	if err != nil {
		return nil, err
	}
	info.NumCores = m.cpus
	info.MemoryCapacity = m.memory
	return info, nil
}

func run(ctx context.Context, kubeconfig, nodeName, address string, port, maxPods int,
	endContainers string, machine *machineInfo) error {
	clientConfig, err := clientcmd.BuildConfigFromFlags("", kubeconfig)
	if err != nil {
		return fmt.Errorf("loading %s: %w", kubeconfig, err)
	}
	clientConfig.UserAgent = "hollow-kubelet"
	clientConfig.QPS = 50
	clientConfig.Burst = 100
	client, err := clientset.NewForConfig(clientConfig)
	if err != nil {
		return err
	}

	f, c := kubemark.GetHollowKubeletConfig(&kubemark.HollowKubeletOptions{
		NodeName:            nodeName,
		KubeletPort:         port,
		KubeletReadOnlyPort: 0,
		MaxPods:             maxPods,
		PodsPerCore:         0,
		NodeLabels:          map[string]string{},
	})
	c.Address = address
	c.HealthzPort = 0 // the kubelet's health server is not started here anyway
	// Quicker than the defaults, so that tests see pods start and status
	// change within a second or two.
	c.SyncFrequency.Duration = 2 * time.Second
	c.NodeStatusUpdateFrequency.Duration = 5 * time.Second

	heartbeatConfig := *clientConfig
	heartbeatConfig.Timeout = c.NodeStatusUpdateFrequency.Duration
	if lease := time.Duration(c.NodeLeaseDurationSeconds) * time.Second; heartbeatConfig.Timeout > lease {
		heartbeatConfig.Timeout = lease
	}
	heartbeatConfig.QPS = float32(-1)
	heartbeatClient, err := clientset.NewForConfig(&heartbeatConfig)
	if err != nil {
		return err
	}

	endpoint, err := fakeremote.GenerateEndpoint()
	if err != nil {
		return fmt.Errorf("fake runtime endpoint: %w", err)
	}
	fakeRuntime := fakeremote.NewFakeRemoteRuntime()
	if err := fakeRuntime.Start(endpoint); err != nil {
		return fmt.Errorf("starting the fake runtime: %w", err)
	}
	defer fakeRuntime.Stop()
	runtimeService, err := remote.NewRemoteRuntimeServiceBuilder().
		WithEndpoint(endpoint).
		WithConnectionTimeout(15 * time.Second).
		Build(ctx)
	if err != nil {
		return fmt.Errorf("runtime service: %w", err)
	}

	names := map[string]bool{}
	for _, n := range strings.Split(endContainers, ",") {
		if n = strings.TrimSpace(n); n != "" {
			names[n] = true
		}
	}
	go endStartedContainers(ctx, fakeRuntime, names)

	hollow := kubemark.NewHollowKubelet(f, c, client, heartbeatClient,
		machine, fakeRuntime.ImageService, runtimeService,
		cm.NewStubContainerManagerWithDevicePluginResource(v1.ResourceList{}))
	go hollow.Run(ctx)
	<-ctx.Done()
	return nil
}

// endStartedContainers ends the running containers whose name is in names,
// with exit code 0, a few times a second. It also drops the runtime's call
// record, which would otherwise grow for as long as the node runs.
func endStartedContainers(ctx context.Context, rt *fakeremote.RemoteRuntime, names map[string]bool) {
	tick := time.NewTicker(200 * time.Millisecond)
	defer tick.Stop()
	for {
		select {
		case <-ctx.Done():
			return
		case <-tick.C:
		}
		svc := rt.RuntimeService
		svc.Lock()
		now := time.Now().UnixNano()
		for _, ctr := range svc.Containers {
			if ctr.State == runtimeapi.ContainerState_CONTAINER_RUNNING && ctr.Metadata != nil &&
				names[ctr.Metadata.Name] {
				ctr.State = runtimeapi.ContainerState_CONTAINER_EXITED
				ctr.FinishedAt = now
				ctr.ExitCode = 0
				ctr.Reason = "Completed"
			}
		}
		svc.Called = svc.Called[:0]
		svc.Unlock()
	}
}
