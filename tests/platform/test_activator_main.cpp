// A signed stand-in for the program that activates the extension (built signed as the helper):
//
//   kestrova-test-activator IDENTIFIER
//       activateExtension; exit 0 on success, else prints the error code and exits 1
//   kestrova-test-activator --delegate replace|cancel IDENTIFIER
//       submitActivationRequest with a delegate that answers the replacement question as given;
//       prints one line per callback ("replace?", "approval?", "finished RESULT", "failed CODE")
//       as it comes, and ends with the request's outcome
#include <cstdio>
#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "platform/sysext/ExtensionActivation.hpp"

namespace {

using namespace kestrova::SystemExtension;

// Each line is out at once: a test reads the approval notice while the request still waits.
void say(const char* format, int value = 0) {
    std::printf(format, value);
    std::fflush(stdout);
}

class PrintingDelegate final : public RequestDelegate {
  public:
    PrintingDelegate(ReplacementAction answer, boost::asio::io_context& io)
        : answer_(answer), io_(io) {}

    ReplacementAction actionForReplacingExtension() override {
        say("replace?\n");
        return answer_;
    }
    void requestNeedsUserApproval() override { say("approval?\n"); }
    void didFinishWithResult(RequestResult result) override {
        say("finished %d\n", static_cast<int>(result));
        succeeded = true;
        io_.stop();
    }
    void didFailWithError(std::error_code error) override {
        say("failed %d\n", error.value());
        io_.stop();
    }

    bool succeeded = false;

  private:
    ReplacementAction answer_;
    boost::asio::io_context& io_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2) {
        const auto error = activateExtension(argv[1]);
        if (!error)
            return 0;
        std::printf("%d\n", error.value());
        return 1;
    }
    if (argc == 4 && std::string_view(argv[1]) == "--delegate") {
        const bool replace = std::string_view(argv[2]) == "replace";
        boost::asio::io_context io;
        auto delegate = std::make_shared<PrintingDelegate>(
            replace ? ReplacementAction::replace : ReplacementAction::cancel, io);
        submitActivationRequest(argv[3], io.get_executor(), delegate);
        io.run();
        return delegate->succeeded ? 0 : 1;
    }
    return 2;
}
