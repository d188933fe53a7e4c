#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "tools/soak/Options.hpp"

// The soak's phases in order, from prepare to the final stop; gives the exit status.
namespace kestrova::soak {

// On SIGINT or SIGTERM the soak ends its session and calls `interrupted` with its exit status
// instead of completing.
boost::asio::awaitable<int> runSoak(boost::asio::io_context& io, Options options,
                                    std::function<void(int)> interrupted);

}  // namespace kestrova::soak
