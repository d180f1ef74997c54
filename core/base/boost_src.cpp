// The compiled parts of the header-only Boost.JSON and Boost.URL, in exactly
// one translation unit of the program (every package links vardel_base).
// Including src.hpp anywhere else would define every symbol twice.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
