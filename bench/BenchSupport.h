#pragma once
// Timing, command-line and input helpers shared by the benchmarks.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

namespace bench {

// The best of repeated runs: at least `min_runs`, then more until `min_time`
// seconds have been spent (at most 50 runs).
inline double best_seconds(const std::function<void()>& run, double min_time, int min_runs) {
    double best = 1e300, total = 0;
    int runs = 0;
    while (runs < min_runs || (total < min_time && runs < 50)) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
        total += s;
        ++runs;
    }
    return best;
}

// A whole number of 0 or more written in decimal digits only; anything else
// throws std::invalid_argument.
inline std::size_t parse_size(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("'" + text + "' is not a whole number of 0 or more");
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > std::numeric_limits<std::size_t>::max())
        throw std::invalid_argument("'" + text + "' is too large");
    return static_cast<std::size_t>(value);
}

// A comma-separated list of sizes, as the benchmarks' options take them
// ("16,20"); an empty list or item, or an item that is not a size, throws
// std::invalid_argument.
inline std::vector<std::size_t> parse_list(const std::string& text) {
    std::vector<std::size_t> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) out.push_back(parse_size(item));
    if (out.empty() || text.back() == ',')
        throw std::invalid_argument("'" + text + "' is not a comma-separated list of sizes");
    return out;
}

// The command line of a benchmark: each option is declared with the variable
// it sets and a help text, and the variable's value at declaration is the
// default that --help shows. parse() answers -h or --help with the usage on
// standard output and exit status 0, before anything runs; an unknown option,
// a missing value or a value that does not read as the variable's type ends
// the program with a message and the usage on standard error, status 2.
class Options {
public:
    // `about` says in a sentence or two what the benchmark measures.
    explicit Options(std::string about) : m_about(std::move(about)) {}

    // "--name VALUE" sets `target`: a size, an int, a double, a string or a
    // comma-separated list of sizes.
    template <class T>
    Options& value(const char* name, T& target, const char* metavar, const std::string& help) {
        m_items.push_back({name, metavar, help, shown(target), [&target](const std::string& text) {
                               read(text, target);
                           }});
        return *this;
    }

    // "--name" alone sets `target` to true.
    Options& flag(const char* name, bool& target, const std::string& help) {
        m_items.push_back({name, "", help, "", [&target](const std::string&) { target = true; }});
        return *this;
    }

    // The next argument that is not an option sets `target` (in the order
    // declared); these may be left out.
    template <class T>
    Options& positional(const char* metavar, T& target, const std::string& help) {
        m_items.push_back({"", metavar, help, shown(target), [&target](const std::string& text) {
                               read(text, target);
                           }});
        return *this;
    }

    void parse(int argc, char** argv) {
        const char* slash = std::strrchr(argv[0], '/');
        m_program = slash ? slash + 1 : argv[0];
        for (int i = 1; i < argc; ++i)
            if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
                print_usage(stdout);
                std::exit(0);
            }
        std::size_t next_positional = 0;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            const Item* item = nullptr;
            if (arg.size() > 1 && arg[0] == '-') {
                for (const Item& candidate : m_items)
                    if (candidate.name == arg) item = &candidate;
                if (!item) fail("unknown option " + arg);
            } else {
                std::size_t seen = 0;
                for (const Item& candidate : m_items)
                    if (candidate.name.empty() && seen++ == next_positional) item = &candidate;
                if (!item) fail("unexpected argument '" + arg + "'");
                ++next_positional;
            }
            const bool takes_value = !item->name.empty() && !item->metavar.empty();
            if (takes_value && i + 1 >= argc) fail(arg + " needs a value (" + item->metavar + ")");
            const std::string text = takes_value ? std::string(argv[++i]) : item->name.empty() ? arg : "";
            try {
                item->set(text);
            } catch (const std::exception& e) {
                fail((item->name.empty() ? item->metavar : item->name) + ": " + e.what());
            }
        }
    }

    // Ends the program as parse() does for a refused argument: for checks that
    // relate several options, made after parse().
    [[noreturn]] void fail(const std::string& message) const {
        std::fprintf(stderr, "%s: %s\n", m_program.c_str(), message.c_str());
        print_usage(stderr);
        std::exit(2);
    }

private:
    struct Item {
        std::string name;     // empty for a positional argument
        std::string metavar;  // empty for a flag
        std::string help;
        std::string fallback;  // the default, as shown
        std::function<void(const std::string&)> set;
    };

    static void read(const std::string& text, std::string& target) { target = text; }
    static void read(const std::string& text, std::size_t& target) { target = parse_size(text); }
    static void read(const std::string& text, std::vector<std::size_t>& target) { target = parse_list(text); }
    static void read(const std::string& text, int& target) {
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno == ERANGE || value < std::numeric_limits<int>::min() ||
            value > std::numeric_limits<int>::max())
            throw std::invalid_argument("'" + text + "' is not a whole number");
        target = static_cast<int>(value);
    }
    static void read(const std::string& text, double& target) {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !std::isfinite(value))
            throw std::invalid_argument("'" + text + "' is not a finite number");
        target = value;
    }

    static std::string shown(const std::string& value) { return value; }
    static std::string shown(std::size_t value) { return std::to_string(value); }
    static std::string shown(int value) { return std::to_string(value); }
    static std::string shown(double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", value);
        return text;
    }
    static std::string shown(const std::vector<std::size_t>& values) {
        std::string text;
        for (std::size_t v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
        return text;
    }

    void print_usage(std::FILE* out) const {
        std::string line = "usage: " + m_program;
        for (const Item& item : m_items)
            line += item.name.empty() ? " [" + item.metavar + "]"
                                      : " [" + item.name + (item.metavar.empty() ? "" : " " + item.metavar) + "]";
        std::fprintf(out, "%s\n\n%s\n\n", line.c_str(), m_about.c_str());
        for (const Item& item : m_items) {
            const std::string head = item.name.empty() ? item.metavar
                                                       : item.name + (item.metavar.empty() ? "" : " " + item.metavar);
            std::string help = item.help;
            if (!item.metavar.empty() && !item.fallback.empty()) help += " (default " + item.fallback + ")";
            std::fprintf(out, "  %-22s %s\n", head.c_str(), help.c_str());
        }
        std::fprintf(out, "  %-22s %s\n", "-h, --help", "print this help and exit");
    }

    std::string m_about;
    std::string m_program;
    std::vector<Item> m_items;
};

// A Haar-random unitary: QR of complex Gaussians with the phases of R's
// diagonal moved into Q.
inline Eigen::MatrixXcd haar_unitary(Eigen::Index dim, std::mt19937_64& rng) {
    using cd = std::complex<double>;
    std::normal_distribution<double> g;
    Eigen::MatrixXcd a(dim, dim);
    for (Eigen::Index j = 0; j < dim; ++j)
        for (Eigen::Index i = 0; i < dim; ++i) a(i, j) = cd(g(rng), g(rng));
    Eigen::HouseholderQR<Eigen::MatrixXcd> qr(a);
    Eigen::MatrixXcd q = qr.householderQ();
    for (Eigen::Index j = 0; j < dim; ++j) {
        const cd d = qr.matrixQR()(j, j);
        q.col(j) *= d / std::abs(d);
    }
    return q;
}

}  // namespace bench
