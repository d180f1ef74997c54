// Package protect stands in for suah.dev/protect, which the module proxy
// does not serve here. Its calls only matter on OpenBSD (pledge/unveil);
// on Linux the real package is a no-op too.
package protect

func Pledge(promises string) error { return nil }

func Unveil(path string, permissions string) error { return nil }

func UnveilBlock() error { return nil }
