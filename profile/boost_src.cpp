// The compiled parts of the header-only Boost.JSON and Boost.URL, in exactly
// one translation unit of the program. Any other package that needs them
// links vardel_profile (or this file moves to a shared library) rather than
// including these headers again: a second copy would define every symbol twice.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
