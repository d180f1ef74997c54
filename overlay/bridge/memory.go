package main

import "C"

import "runtime/debug"

// vb_release_memory collects garbage and hands every page the Go heap no
// longer uses back to the system at once. The runtime's own scavenger does
// that slowly, so after a burst of traffic an idle process kept a few MiB
// of freed heap for minutes.
//
//export vb_release_memory
func vb_release_memory() {
	debug.FreeOSMemory()
}
