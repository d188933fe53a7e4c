// com.kestrovaapp.network-capture: the capture helper (helper/CaptureHelper.hpp).
#include "helper/CaptureHelper.hpp"

int main(int argc, char** argv) {
    return kestrova::CaptureHelper::main(argc, argv);
}
