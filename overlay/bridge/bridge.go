// Package main is the cgo bridge to the yggdrasil-go node. It starts a
// node, exposes its IPv6 packet interface, reports and warms its route to an
// overlay address (route.go), retries its peers on request and stops it;
// every decision about peers, addresses and packets is made by the C++ side.
package main

/*
#include <stdint.h>
#include <stdlib.h>
*/
import "C"

import (
	"crypto/ed25519"
	"encoding/json"
	"errors"
	"net"
	"runtime"
	"runtime/debug"
	"runtime/pprof"
	"sort"
	"runtime/cgo"
	"sync"
	"sync/atomic"
	"time"
	"unsafe"

	iwt "github.com/Arceliar/ironwood/types"
	"github.com/yggdrasil-network/yggdrasil-go/src/config"
	"github.com/yggdrasil-network/yggdrasil-go/src/core"
	"github.com/yggdrasil-network/yggdrasil-go/src/ipv6rwc"
)

type node struct {
	core *core.Core
	rwc  *ipv6rwc.ReadWriteCloser
	done chan struct{} // closed by vb_close: background work ends
	once sync.Once

	retryMu    sync.Mutex
	retryUntil time.Time // the retry window's end; zero when none runs
	closed     bool      // retryMu

	// Reads may be paused without stopping the node, so that the node
	// outlives the reader it served and a later one takes over. Atomics:
	// every packet passes here.
	paused  atomic.Bool
	reading atomic.Int32 // reads in progress

	warming atomic.Pointer[warmRun] // the newest warm-up (route.go)
}

// errPaused ends a read that pauseReads interrupted or that came after it.
var errPaused = errors.New("reads paused")

// read takes one packet unless reads are paused. A pause wakes a blocked
// read through the read deadline, which the node's encrypted layer passes
// on to the next read even when it was already cleared: such a stale
// timeout is skipped.
func (n *node) read(p []byte) (int, error) {
	n.reading.Add(1)
	defer n.reading.Add(-1)
	for !n.paused.Load() {
		got, err := n.rwc.Read(p)
		if n.paused.Load() {
			break // a packet read after the pause is dropped
		}
		if err != nil && errors.Is(err, iwt.ErrTimeout) {
			continue
		}
		if err == nil {
			n.noteReply(p[:got])
		}
		return got, err
	}
	return 0, errPaused
}

// pauseReads wakes every blocked read and refuses new ones until
// resumeReads. The node and its peerings keep running.
func (n *node) pauseReads() {
	n.paused.Store(true)
	_ = n.core.SetReadDeadline(time.Unix(1, 0))
}

// resumeReads lets reads in again once every paused one has returned; false
// when one is still inside after `limit`.
func (n *node) resumeReads(limit time.Duration) bool {
	until := time.Now().Add(limit)
	for n.reading.Load() > 0 {
		if time.Now().After(until) {
			return false
		}
		time.Sleep(time.Millisecond)
	}
	_ = n.core.SetReadDeadline(time.Time{})
	n.paused.Store(false)
	return true
}

// After a network change a peering that looked up may be dead, and the
// node finds out only when its read deadline passes (seconds later); it
// then backs off before dialling again. Retrying again and again for a
// while after the change dials such a peering at once when it drops.
const (
	retryWindow = 5 * time.Second
	retryEvery  = 250 * time.Millisecond
)

// retryPeers makes every peering that waits to reconnect dial now, and
// keeps doing so until retryWindow after the last call.
func (n *node) retryPeers() {
	n.retryMu.Lock()
	defer n.retryMu.Unlock()
	if n.closed {
		return
	}
	n.core.RetryPeersNow()
	running := !n.retryUntil.IsZero()
	n.retryUntil = time.Now().Add(retryWindow)
	if running {
		return
	}
	go func() {
		for {
			time.Sleep(retryEvery)
			n.retryMu.Lock()
			if n.closed || time.Now().After(n.retryUntil) {
				n.retryUntil = time.Time{}
				n.retryMu.Unlock()
				return
			}
			n.core.RetryPeersNow()
			n.retryMu.Unlock()
		}
	}()
}

// overlayNet is 200::/7: peers must be reached outside the overlay, so a
// peer address inside it is refused.
var overlayNet = net.IPNet{IP: net.ParseIP("200::"), Mask: net.CIDRMask(7, 128)}

func cError(err error) *C.char { return C.CString(err.Error()) }

func startNode(seed []byte, peers []string) (*node, error) {
	if len(seed) != ed25519.SeedSize {
		return nil, errors.New("seed must be 32 bytes")
	}
	cfg := &config.NodeConfig{PrivateKey: config.KeyBytes(ed25519.NewKeyFromSeed(seed))}
	if err := cfg.GenerateSelfSignedCertificate(); err != nil {
		return nil, err
	}
	opts := []core.SetupOption{
		core.NodeInfoPrivacy(true),
		core.PeerFilter(func(ip net.IP) bool { return !overlayNet.Contains(ip) }),
	}
	for _, p := range peers {
		opts = append(opts, core.Peer{URI: p})
	}
	c, err := core.New(cfg.Certificate, nil, opts...)
	if err != nil {
		return nil, err
	}
	rwc := ipv6rwc.NewReadWriteCloser(c)
	rwc.SetMTU(65535)
	return &node{core: c, rwc: rwc, done: make(chan struct{})}, nil
}

func lookup(h C.uintptr_t) *node { return cgo.Handle(h).Value().(*node) }

// vb_start starts a node. On success it stores a handle and returns NULL;
// otherwise it returns an error text that the caller frees with free().
//
//export vb_start
func vb_start(seed *C.uint8_t, peers **C.char, npeers C.int, out *C.uintptr_t) *C.char {
	list := make([]string, 0, int(npeers))
	for _, p := range unsafe.Slice(peers, int(npeers)) {
		list = append(list, C.GoString(p))
	}
	n, err := startNode(C.GoBytes(unsafe.Pointer(seed), 32), list)
	if err != nil {
		return cError(err)
	}
	*out = C.uintptr_t(cgo.NewHandle(n))
	return nil
}

// vb_address writes the node's 16-byte overlay address.
//
//export vb_address
func vb_address(h C.uintptr_t, out *C.uint8_t) {
	a := lookup(h).rwc.Address()
	copy(unsafe.Slice((*byte)(unsafe.Pointer(out)), 16), a[:])
}

// vb_read blocks for one IPv6 packet. It returns its length, or -1 with an
// error text (to be freed) once the node is closed or fails, or while its
// reads are paused.
//
//export vb_read
func vb_read(h C.uintptr_t, buf unsafe.Pointer, size C.int, errOut **C.char) C.int {
	n, err := lookup(h).read(unsafe.Slice((*byte)(buf), int(size)))
	if err != nil {
		*errOut = cError(err)
		return -1
	}
	return C.int(n)
}

// vb_write sends one IPv6 packet; it returns the bytes taken or -1 with an
// error text (to be freed).
//
//export vb_write
func vb_write(h C.uintptr_t, buf unsafe.Pointer, size C.int, errOut **C.char) C.int {
	n, err := lookup(h).rwc.Write(unsafe.Slice((*byte)(buf), int(size)))
	if err != nil {
		*errOut = cError(err)
		return -1
	}
	return C.int(n)
}

// vb_pause_reads ends every blocked vb_read and refuses the next ones, but
// leaves the node and its peerings running.
//
//export vb_pause_reads
func vb_pause_reads(h C.uintptr_t) { lookup(h).pauseReads() }

// vb_resume_reads lets vb_read in again once every paused read has
// returned, waiting at most limit_ms; 0 when one is still inside.
//
//export vb_resume_reads
func vb_resume_reads(h C.uintptr_t, limitMs C.int) C.int {
	if lookup(h).resumeReads(time.Duration(limitMs) * time.Millisecond) {
		return 1
	}
	return 0
}

// vb_retry_peers asks the node to dial its peers again at once, for a
// network change.
//
//export vb_retry_peers
func vb_retry_peers(h C.uintptr_t) { lookup(h).retryPeers() }

// peerRow is one line of the node's peer table as the C++ side reads it.
type peerRow struct {
	URI       string `json:"uri"`
	Up        bool   `json:"up"`
	LatencyUs int64  `json:"latency_us"`
	RX        uint64 `json:"rx"`
	TX        uint64 `json:"tx"`
}

// vb_peers returns the node's peer table as a JSON array (to be freed with
// free()), sorted by URI; an empty array once the node is closed. The URIs
// are the configured ones: the C++ side decides what of them is shown.
//
//export vb_peers
func vb_peers(h C.uintptr_t) *C.char {
	n := lookup(h)
	rows := []peerRow{}
	n.retryMu.Lock()
	closed := n.closed
	n.retryMu.Unlock()
	if !closed {
		for _, p := range n.core.GetPeers() {
			rows = append(rows, peerRow{URI: p.URI, Up: p.Up, LatencyUs: p.Latency.Microseconds(), RX: p.RXBytes, TX: p.TXBytes})
		}
	}
	sort.Slice(rows, func(i, j int) bool { return rows[i].URI < rows[j].URI })
	text, _ := json.Marshal(rows)
	return C.CString(string(text))
}

// vb_runtime reports the Go runtime's heap in use (bytes of live and not yet
// swept objects), its goroutines and the OS threads it has made (it keeps
// them parked, never ends them): the whole process's, not one node's.
// Reading them stops the world for a moment: call it seldom.
//
//export vb_runtime
func vb_runtime(heap *C.uint64_t, goroutines *C.uint64_t, threads *C.uint64_t) {
	var m runtime.MemStats
	runtime.ReadMemStats(&m)
	*heap = C.uint64_t(m.HeapAlloc)
	*goroutines = C.uint64_t(runtime.NumGoroutine())
	*threads = C.uint64_t(pprof.Lookup("threadcreate").Count())
}

// vb_release_memory collects garbage and hands every page the Go heap no
// longer uses back to the system at once. The runtime's own scavenger does
// that slowly, so after a burst of traffic an idle process kept a few MiB
// of freed heap for minutes.
//
//export vb_release_memory
func vb_release_memory() {
	debug.FreeOSMemory()
}

// vb_close closes the packet interface and stops the node. A blocked
// vb_read returns. The handle stays valid until vb_release.
//
//export vb_close
func vb_close(h C.uintptr_t) {
	n := lookup(h)
	n.retryMu.Lock()
	n.closed = true
	n.retryMu.Unlock()
	n.once.Do(func() { close(n.done) })
	_ = n.rwc.Close()
}

// vb_release frees the handle once no call can still use it.
//
//export vb_release
func vb_release(h C.uintptr_t) { cgo.Handle(h).Delete() }

func main() {}
