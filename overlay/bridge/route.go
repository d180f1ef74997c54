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

// The warm-up's milestones, indexes of vb_warm_steps' output.
enum {
	VB_STEP_PEER_UP,  // a peer link was up
	VB_STEP_LOOKUP,   // the first lookup left
	VB_STEP_PATH,     // a path was known
	VB_STEP_SESSION,  // the encrypted session existed
	VB_STEP_KICK,     // the remote node was first asked for a new session
	VB_STEP_REPLY,    // the first packet from the address arrived
	VB_STEP_ANSWER,   // the first one that shows it got ours (see answers)
	VB_STEP_COUNT
};
*/
import "C"

import (
	"bytes"
	"crypto/ed25519"
	"sync/atomic"
	"time"
	"unsafe"

	iwt "github.com/Arceliar/ironwood/types"
	"github.com/bits-and-blooms/bloom/v3"
	"github.com/yggdrasil-network/yggdrasil-go/src/address"
)

// ironwood's bloom filters hash each key this many times.
const bloomHashes = 8

const (
	warmTick = 20 * time.Millisecond
	// ironwood sends at most one lookup per destination and second.
	warmLookupEvery = time.Second
	// A session normally follows the path within a round trip.
	warmKickAfter = time.Second
	warmKickEvery = time.Second
	warmLimit     = 30 * time.Second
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

// sent tells whether a packet's source address (16 bytes) is the target's.
func (t target) sent(src []byte) bool {
	if t.addr.IsValid() {
		return bytes.Equal(src, t.addr[:])
	}
	return bytes.Equal(src[:len(t.subnet)], t.subnet[:])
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
// filter holds the (transformed) target key; a lookup that goes nowhere
// holds back the next one for a second. A neighbour counts once this node
// has taken it into the tree (it then sends its own filter there, which its
// tree maintenance does only for tree neighbours) and its filter holds the
// target. The tree entries alone can mislead: after a restart with the same
// key the peer hands back the old entry, parent included, before this node's
// first maintenance has placed the peer on its tree.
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
		if onTree[string(b.Key)] && !allZero(b.Send[:]) && bloom.From(b.Recv[:], bloomHashes).Test(xform) {
			return true
		}
	}
	return false
}

func allZero(words []uint64) bool {
	for _, w := range words {
		if w != 0 {
			return false
		}
	}
	return true
}

// fullKey is the key of a path the node knows towards a, if any.
func (n *node) fullKey(a target) ed25519.PublicKey {
	for _, p := range n.core.PacketConn.PacketConn.Debug.GetPaths() {
		if a.belongsTo(p.Key) {
			return p.Key
		}
	}
	return nil
}

// kickSession sends the remote node a session message that it cannot
// decrypt; its encrypted layer answers such a message with a new session
// init (its way of healing sessions whose keys went out of step).
//
// Why: our first init reaches the remote node, which opens a session and
// acks over a path to us that it has to look up. Just after we joined the
// tree that lookup can fail (the remote side learns of us a maintenance
// round later than we learn of it), and the ack is lost. Our init is then
// resent unchanged, with the same sequence number, which the remote node
// takes for a duplicate and ignores; nothing asks it to look us up again
// until its session times out a minute later.
func (n *node) kickSession(key ed25519.PublicKey) {
	const trafficType = 3 // ironwood's session traffic message
	msg := make([]byte, kickSize)
	msg[0] = trafficType
	msg[3] = 1 // key sequences 0 and 0, nonce 1; the rest is no valid box
	_, _ = n.core.PacketConn.PacketConn.WriteTo(msg, iwt.Addr(key))
}

// Longer than the smallest session traffic message that ironwood decodes.
const kickSize = 64

// warmRun is one warm-up: its target and when it reached each milestone,
// for the start's timeline. A node warms one target at a time; a newer
// warm-up (a kept node lent to the next session) ends the older one.
type warmRun struct {
	target target
	origin time.Time
	at     [C.VB_STEP_COUNT]atomic.Int64 // after origin, plus 1 ns; 0 while not reached
}

func (w *warmRun) mark(step int) { w.at[step].CompareAndSwap(0, int64(time.Since(w.origin))+1) }

func (w *warmRun) reached(step int) bool { return w.at[step].Load() != 0 }

// noteReply marks the first packet from the warm target, and the first
// answer; every packet read passes here, so it costs a load once both are
// done.
func (n *node) noteReply(p []byte) {
	w := n.warming.Load()
	if w == nil || w.reached(C.VB_STEP_ANSWER) || len(p) < 40 || p[0]>>4 != 6 || !w.target.sent(p[8:24]) {
		return
	}
	// A packet that came through a session says the earlier steps are
	// done, which the ticks may not have noted yet.
	for _, step := range []int{C.VB_STEP_PEER_UP, C.VB_STEP_PATH, C.VB_STEP_SESSION, C.VB_STEP_REPLY} {
		w.mark(step)
	}
	if answers(p) {
		w.mark(C.VB_STEP_ANSWER)
	}
}

// answers tells whether an IPv6 packet shows that its sender reads what we
// send: a TCP segment that acknowledges and neither opens nor closes. A
// SYN-ACK shows only that our first packet arrived (the next ones may still
// be lost, seconds long at a start); a FIN may be the retransmission of a
// connection of an earlier run of a node with the same key.
func answers(p []byte) bool {
	const tcp, flags, ack, synFinRst = 6, 40 + 13, 0x10, 0x07
	return p[6] == tcp && len(p) > flags && p[flags]&ack != 0 && p[flags]&synFinRst == 0
}

// warm looks up the path to a as soon as a lookup can leave the node, then
// once a second until a path is known; once it is, it waits for the
// encrypted session with a and, while there is none, kicks it each second
// (see kickSession). It ends with the session, with the node, with a newer
// warm-up or after warmLimit.
func (n *node) warm(a target) {
	w := &warmRun{target: a, origin: time.Now()}
	n.warming.Store(w)
	ticker := time.NewTicker(warmTick)
	defer ticker.Stop()
	end := time.Now().Add(warmLimit)
	var looked, pathSince, kicked time.Time
	for time.Now().Before(end) {
		select {
		case <-n.done:
			return
		case <-ticker.C:
		}
		if n.warming.Load() != w {
			return
		}
		state := n.routeState(a)
		if state&C.VB_PEER_UP != 0 {
			w.mark(C.VB_STEP_PEER_UP)
		}
		if state&C.VB_PATH_KNOWN != 0 {
			w.mark(C.VB_STEP_PATH)
		}
		switch {
		case state&C.VB_SESSION != 0:
			w.mark(C.VB_STEP_SESSION)
			return
		case state&C.VB_PATH_KNOWN == 0:
			if state&C.VB_LOOKUP_READY != 0 && time.Since(looked) >= warmLookupEvery {
				n.core.SendLookup(a.key())
				looked = time.Now()
				w.mark(C.VB_STEP_LOOKUP)
			}
		case pathSince.IsZero():
			pathSince = time.Now()
		case time.Since(pathSince) >= warmKickAfter && time.Since(kicked) >= warmKickEvery:
			if key := n.fullKey(a); key != nil {
				n.kickSession(key)
				kicked = time.Now()
				w.mark(C.VB_STEP_KICK)
			}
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

// vb_warm_steps writes, for each VB_STEP_*, how long ago the newest
// warm-up reached it in nanoseconds, or -1 while it has not; 0 when the
// node has never warmed a route (nothing written), else VB_STEP_COUNT.
//
//export vb_warm_steps
func vb_warm_steps(h C.uintptr_t, out *C.int64_t) C.int {
	w := lookup(h).warming.Load()
	if w == nil {
		return 0
	}
	now := time.Since(w.origin)
	steps := unsafe.Slice((*int64)(unsafe.Pointer(out)), C.VB_STEP_COUNT)
	for i := range steps {
		if at := w.at[i].Load(); at != 0 {
			steps[i] = int64(now) - (at - 1)
		} else {
			steps[i] = -1
		}
	}
	return C.VB_STEP_COUNT
}
