// The one translation unit that compiles Boost.Asio's implementation; every
// other file includes Asio with BOOST_ASIO_SEPARATE_COMPILATION and only sees
// declarations, which keeps their compile time down.
#include <boost/asio/impl/src.hpp>
