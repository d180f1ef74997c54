package main

/*
#include <stdint.h>

// Bits of vb_route_state.
enum {
	VB_PEER_UP = 1,      // a peer link has finished its handshake
	VB_LOOKUP_READY = 2, // a lookup for the address would leave the node
	VB_PATH_KNOWN = 4,   // the node knows a path to the address's key
	VB_SESSION = 8,      // an encrypted session with that key exists
};
*/
import "C"

import (
	"bytes"
	"crypto/ed25519"
	"time"
	"unsafe"

	"github.com/bits-and-blooms/bloom/v3"
	"github.com/yggdrasil-network/yggdrasil-go/src/address"
)

// ironwood's bloom filters hash each key this many times.
const bloomHashes = 8

const (
	warmTick = 20 * time.Millisecond
	// ironwood sends at most one lookup per destination and second.
	warmLookupEvery = time.Second
	warmLimit       = 30 * time.Second
)

// target is an overlay address: a node's (200::/8) or one in a node's
// subnet (300::/8).
type target struct {
	addr   address.Address
	subnet address.Subnet
}

func toTarget(p *C.uint8_t) target {
	var t target
	copy(t.addr[:], unsafe.Slice((*byte)(unsafe.Pointer(p)), len(t.addr)))
	copy(t.subnet[:], t.addr[:])
	return t
}

// key is the partial key that the address gives away.
func (t target) key() ed25519.PublicKey {
	if t.addr.IsValid() {
		return t.addr.GetKey()
	}
	return t.subnet.GetKey()
}

func (t target) belongsTo(key ed25519.PublicKey) bool {
	if t.addr.IsValid() {
		return *address.AddrForKey(key) == t.addr
	}
	return *address.SubnetForKey(key) == t.subnet
}

func (n *node) routeState(a target) C.int {
	var state C.int
	debug := &n.core.PacketConn.PacketConn.Debug
	if len(debug.GetPeers()) > 0 {
		state |= C.VB_PEER_UP
	}
	if n.lookupLeaves(a) {
		state |= C.VB_LOOKUP_READY
	}
	for _, p := range debug.GetPaths() {
		if a.belongsTo(p.Key) {
			state |= C.VB_PATH_KNOWN
			break
		}
	}
	for _, s := range n.core.GetSessions() {
		if a.belongsTo(s.Key) {
			state |= C.VB_SESSION
			break
		}
	}
	return state
}

// A lookup travels only along the spanning tree, to the neighbours whose
// filter holds the (transformed) target key. Until the node has a parent
// and the parent has sent its filter, a lookup goes nowhere, and ironwood
// then holds back the next one for a second.
func (n *node) lookupLeaves(a target) bool {
	debug := &n.core.PacketConn.PacketConn.Debug
	self := n.core.PublicKey()
	onTree := map[string]bool{}
	for _, t := range debug.GetTree() {
		switch {
		case bytes.Equal(t.Key, self) && !bytes.Equal(t.Parent, self):
			onTree[string(t.Parent)] = true
		case bytes.Equal(t.Parent, self) && !bytes.Equal(t.Key, self):
			onTree[string(t.Key)] = true
		}
	}
	if len(onTree) == 0 {
		return false
	}
	xform := address.SubnetForKey(a.key()).GetKey()
	for _, b := range debug.GetBlooms() {
		if onTree[string(b.Key)] && bloom.From(b.Recv[:], bloomHashes).Test(xform) {
			return true
		}
	}
	return false
}

// warm looks up the path to a as soon as a lookup can leave the node, then
// once a second until a path is known, the node closes or warmLimit passes.
func (n *node) warm(a target) {
	ticker := time.NewTicker(warmTick)
	defer ticker.Stop()
	end := time.Now().Add(warmLimit)
	var sent time.Time
	for time.Now().Before(end) {
		select {
		case <-n.done:
			return
		case <-ticker.C:
		}
		state := n.routeState(a)
		if state&C.VB_PATH_KNOWN != 0 {
			return
		}
		if state&C.VB_LOOKUP_READY != 0 && time.Since(sent) >= warmLookupEvery {
			n.core.SendLookup(a.key())
			sent = time.Now()
		}
	}
}

// vb_route_state reports the VB_* bits for the 16-byte overlay address.
//
//export vb_route_state
func vb_route_state(h C.uintptr_t, addr *C.uint8_t) C.int {
	return lookup(h).routeState(toTarget(addr))
}

// vb_warm_route starts looking up the path to the 16-byte overlay address in
// the background (see warm); it returns at once.
//
//export vb_warm_route
func vb_warm_route(h C.uintptr_t, addr *C.uint8_t) {
	n := lookup(h)
	go n.warm(toTarget(addr))
}
