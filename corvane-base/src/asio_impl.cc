// The one translation unit of the whole program that compiles Boost.Asio's
// implementation; every other file includes Asio with
// BOOST_ASIO_SEPARATE_COMPILATION (set by the corvane_base target for all its
// users) and only sees declarations, which keeps their compile time down.
#include <boost/asio/impl/src.hpp>
