// A signed stand-in for the program that activates the extension (built signed as the helper):
//
//   kestrova-test-activator IDENTIFIER
//       activateExtension; exit 0 on success, else prints the error code and exits 1
//   kestrova-test-activator --delegate replace|cancel IDENTIFIER
//       submitActivationRequest with a delegate that answers the replacement question as given;
//       prints one line per callback ("replace?", "finished RESULT", "failed CODE")
#include <cstdio>
#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "platform/sysext/ExtensionActivation.hpp"

namespace {

using namespace kestrova::SystemExtension;

class PrintingDelegate final : public RequestDelegate {
  public:
    explicit PrintingDelegate(ReplacementAction answer) : answer_(answer) {}

    ReplacementAction actionForReplacingExtension() override {
        std::printf("replace?\n");
        return answer_;
    }
    void requestNeedsUserApproval() override { std::printf("approval?\n"); }
    void didFinishWithResult(RequestResult result) override {
        std::printf("finished %d\n", static_cast<int>(result));
        succeeded = true;
    }
    void didFailWithError(std::error_code error) override {
        std::printf("failed %d\n", error.value());
    }

    bool succeeded = false;

  private:
    ReplacementAction answer_;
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
        auto delegate = std::make_shared<PrintingDelegate>(replace ? ReplacementAction::replace
                                                                   : ReplacementAction::cancel);
        boost::asio::io_context io;
        submitActivationRequest(argv[3], io.get_executor(), delegate);
        io.run();
        return delegate->succeeded ? 0 : 1;
    }
    return 2;
}
