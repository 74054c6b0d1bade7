// Boost.URL's compiled part, built once here for every program (Debian ships
// the library as headers only). Include <boost/url/...> headers anywhere.
#include <boost/url/src.hpp>
