//go:build tools

// Package tools pins the yggdrasil daemon that the test network runs: the
// same module version as the overlay bridge.
package tools

import (
	_ "github.com/yggdrasil-network/yggdrasil-go/cmd/yggdrasil"
	_ "github.com/yggdrasil-network/yggdrasil-go/cmd/yggdrasilctl"
)
