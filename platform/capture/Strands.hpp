#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

// The capture's sockets each live on a strand of the pool, kept as its own executor type (not
// wrapped in an any_io_executor, whose shared count ThreadSanitizer cannot follow); the coroutines
// that use them run on that strand and take errors as values.
namespace kestrova::capture {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
template <class T>
using OnStrand = boost::asio::awaitable<T, Strand>;
inline constexpr auto onStrand = boost::asio::as_tuple(boost::asio::use_awaitable_t<Strand>{});

}  // namespace kestrova::capture
