#pragma once

#include <memory>
#include <string>

struct nft_ctx;

namespace kestrova::capture {

// The capture table of this process. The kernel ties an owner table to the netlink socket that
// made it: while this object lives no other process can change the table, and when it goes, or
// the process dies, the kernel deletes the table at once and traffic flows as before.
class CaptureTable {
  public:
    CaptureTable();
    ~CaptureTable();
    CaptureTable(const CaptureTable&) = delete;
    CaptureTable& operator=(const CaptureTable&) = delete;

    // Runs `ruleset` (captureRuleset) as one transaction: all of it or nothing. Throws
    // std::system_error: operation_not_permitted without CAP_NET_ADMIN or when another process
    // owns the table, invalid_argument when the rules do not load.
    void install(const std::string& ruleset);

    // Deletes the table now; nothing when there is none. Never throws.
    void remove() noexcept;

  private:
    struct Free {
        void operator()(nft_ctx* context) const;
    };
    std::unique_ptr<nft_ctx, Free> context_;
    bool installed_ = false;
};

// Whether the network namespace of this process has the capture table, as any process sees it.
bool captureTablePresent();

}  // namespace kestrova::capture
