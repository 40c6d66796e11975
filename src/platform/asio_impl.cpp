// Asio, its TLS layer and Beast are compiled once, here, rather than in every
// file that uses them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
