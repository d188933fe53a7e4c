// kestrova-codesign: makes and checks the code signatures that stand in for the platform's.
//
//   keygen  --out KEY
//   certify --anchor-key KEY --team TEAMID --team-key KEY --out CERT
//   sign    --key TEAMKEY --cert CERT --identifier ID FILE
//   verify  [--identifier ID] [--team TEAMID] FILE
//
// A tool, not part of a deliverable: it reports on its standard streams.
#include <fcntl.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Limits.hpp"
#include "platform/Files.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/codesign/Files.hpp"
#include "platform/codesign/Guest.hpp"
#include "platform/codesign/Keys.hpp"
#include "platform/codesign/Requirement.hpp"
#include "platform/codesign/Signature.hpp"
#include "tools/cli/CommandLine.hpp"
#include "tools/version/Version.hpp"

namespace {

using namespace kestrova;
using namespace kestrova::codesign;

struct Failed {
    std::string message;
};

constexpr std::string_view usageText =
    "usage: kestrova-codesign COMMAND [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  keygen   make a new Ed25519 key pair\n"
    "  certify  issue a team certificate signed by the anchor key\n"
    "  sign     sign an executable in place with a team key and certificate\n"
    "  verify   check an executable's signature under the build's signing anchor\n"
    "\n"
    "Run 'kestrova-codesign COMMAND --help' for the options of one command,\n"
    "'kestrova-codesign --version' for the build's version and signing anchor.\n";

struct Command {
    std::string_view help;
    std::set<std::string> required;
    std::set<std::string> optional;
    bool takesFile;
};

const std::map<std::string, Command>& commands() {
    static const std::map<std::string, Command> table{
        {"keygen",
         {"usage: kestrova-codesign keygen --out KEY\n"
          "Writes a new Ed25519 private key to KEY (PEM, mode 0600) and its public key to\n"
          "KEY.pub. Neither file may exist yet.\n",
          {"--out"},
          {},
          false}},
        {"certify",
         {"usage: kestrova-codesign certify --anchor-key KEY --team TEAMID --team-key KEY --out "
          "CERT\n"
          "Issues a certificate binding TEAMID (10 characters A-Z, 0-9) to the team's public key,\n"
          "signed with the anchor's private key. --team-key names the team's public key file or\n"
          "its private key file. CERT is replaced when it exists.\n",
          {"--anchor-key", "--team", "--team-key", "--out"},
          {},
          false}},
        {"sign",
         {"usage: kestrova-codesign sign --key TEAMKEY --cert CERT --identifier ID FILE\n"
          "Signs FILE in place under the signing identifier ID with the team's private key and\n"
          "its certificate; an older signature is replaced. FILE keeps its mode.\n",
          {"--key", "--cert", "--identifier"},
          {},
          true}},
        {"verify",
         {"usage: kestrova-codesign verify [--identifier ID] [--team TEAMID] FILE\n"
          "Succeeds when FILE is validly signed under the signing anchor built into this tool\n"
          "(and, when given, under identifier ID by team TEAMID); prints its team and "
          "identifier.\n",
          {},
          {"--identifier", "--team"},
          true}},
    };
    return table;
}

struct Arguments {
    std::map<std::string, std::string> options;
    std::string file;
};

Arguments parse(const std::string& name, const Command& command, int argc, char** argv) {
    Arguments result;
    CLI::App app{"", "kestrova-codesign " + name};
    kestrova::tools::plainCommandLine(app);
    // Every option once: a second value is a mistake, not a correction.
    std::map<std::string, std::optional<std::string>> values;
    for (const auto* names : {&command.required, &command.optional}) {
        for (const auto& option : *names) {
            auto* added = app.add_option(option, values[option]);
            if (names == &command.required)
                added->required();
        }
    }
    std::optional<std::string> file;
    if (command.takesFile)
        app.add_option("FILE", file)->required();
    const std::vector<std::string_view> arguments(argv + 2, argv + argc);
    kestrova::tools::parseCommandLine<Failed>(app, arguments);
    for (const auto& [option, value] : values) {
        if (value)
            result.options.emplace(option, *value);
    }
    if (file) {
        if (file->empty())
            throw Failed{"FILE: an empty name"};
        result.file = *file;
    }
    return result;
}

PrivateKey privateKey(const std::string& path) {
    auto key = PrivateKey::readFile(path);
    if (!key)
        throw Failed{path + ": not a readable Ed25519 private key"};
    return std::move(*key);
}

PublicKey anyPublicKey(const std::string& path) {
    if (auto key = PublicKey::readFile(path))
        return *key;
    if (auto key = PrivateKey::readFile(path))
        return key->publicKey();
    throw Failed{path + ": not a readable Ed25519 key"};
}

TeamCertificate certificate(const std::string& path) {
    auto bytes = codesign::readFile(path, Limits::codeSignatureMax);
    auto cert = bytes ? TeamCertificate::decode(*bytes) : std::nullopt;
    if (!cert)
        throw Failed{path + ": not a team certificate"};
    return std::move(*cert);
}

void keygen(const Arguments& args) {
    const std::string& out = args.options.at("--out");
    std::string pub = out + ".pub";
    std::error_code ec;
    if (std::filesystem::exists(pub, ec))
        throw Failed{pub + ": exists already"};
    PrivateKey key = PrivateKey::generate();
    if (!key.writeFile(out))
        throw Failed{out + ": cannot be written (does it exist already?)"};
    std::string pem = key.publicKey().pem();
    if (!files::replaceFile(pub, bytesOf(pem), 0644, files::Existing::keep)) {
        throw Failed{pub + ": cannot be written"};
    }
}

void certify(const Arguments& args) {
    const std::string& team = args.options.at("--team");
    if (!isTeamIdentifier(team)) {
        throw Failed{"team identifier must be exactly 10 characters A-Z or 0-9"};
    }
    PrivateKey anchor = privateKey(args.options.at("--anchor-key"));
    PublicKey teamKey = anyPublicKey(args.options.at("--team-key"));
    Bytes cert = TeamCertificate::issue(team, teamKey, anchor).encode();
    const std::string& out = args.options.at("--out");
    if (!files::replaceFile(out, cert, 0644))
        throw Failed{out + ": cannot be written"};
}

void sign(const Arguments& args) {
    const std::string& identifier = args.options.at("--identifier");
    if (!isIdentifierText(identifier, signingIdentifierMax)) {
        throw Failed{
            "signing identifier must be 1 to 255 printable characters without space, "
            "quote or backslash"};
    }
    PrivateKey key = privateKey(args.options.at("--key"));
    TeamCertificate cert = certificate(args.options.at("--cert"));
    if (!(cert.teamKey == key.publicKey())) {
        throw Failed{"the key is not the team key the certificate names"};
    }
    if (!signFile(args.file, identifier, cert, key)) {
        throw Failed{args.file + ": cannot be signed (a regular file of at most 512 MiB?)"};
    }
}

void verify(const Arguments& args) {
    UniqueFd fd(::open(args.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        throw Failed{args.file + ": cannot be opened"};
    auto info = validSigningInformation(fd.get());
    if (!info)
        throw Failed{args.file + ": not validly signed under the signing anchor"};
    if (auto it = args.options.find("--team");
        it != args.options.end() && it->second != info->team) {
        throw Failed{args.file + ": signed by team " + info->team + ", not " + it->second};
    }
    if (auto it = args.options.find("--identifier");
        it != args.options.end() && it->second != info->identifier) {
        throw Failed{args.file + ": signed as " + info->identifier + ", not " + it->second};
    }
    std::cout << "team: " << info->team << "\nidentifier: " << info->identifier << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::cerr << usageText;
        return 1;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        std::cout << usageText;
        return 0;
    }
    if (name == "--version") {
        std::cout << kestrova::tools::versionText("kestrova-codesign");
        return 0;
    }
    auto found = commands().find(name);
    if (found == commands().end()) {
        std::cerr << "kestrova-codesign: unknown command " << name << "\n" << usageText;
        return 1;
    }
    const Command& command = found->second;
    for (int i = 2; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::cout << command.help;
            return 0;
        }
    }
    try {
        Arguments args = parse(name, command, argc, argv);
        if (name == "keygen")
            keygen(args);
        if (name == "certify")
            certify(args);
        if (name == "sign")
            sign(args);
        if (name == "verify")
            verify(args);
        std::cout.flush();
        return std::cout ? 0 : 1;
    } catch (const Failed& failure) {
        std::cerr << "kestrova-codesign " << name << ": " << failure.message << "\n";
    } catch (const std::exception& e) {
        std::cerr << "kestrova-codesign " << name << ": " << e.what() << "\n";
    }
    return 1;
}
