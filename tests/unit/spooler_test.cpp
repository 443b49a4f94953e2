// Which installed printers the helper may print to, the names a caller may
// give, and the installed member of /printers.
#include <gtest/gtest.h>

#include "server.hpp"
#include "spooler.hpp"

using namespace dorvel::spooler;

// Device URIs are judged by scheme, case-insensitively, since IPPS passes. "usbx" fails, so a
// known scheme name at the start is not enough. file, bare paths, cups-pdf, empty and scheme-less
// URIs are refused, and so is "socket:" with nothing after it.
TEST(Spooler, CupsDevices) {
    struct {
        const char* uri;
        bool ok;
    } cases[] = {
        {"usb://EPSON/TM-T20III?serial=X1", true},
        {"serial:/dev/ttyS0?baud=9600", true},
        {"parallel:/dev/lp0", true},
        {"socket://192.168.1.20:9100", true},
        {"ipp://printer.local/ipp/print", true},
        {"IPPS://printer.local/ipp/print", true},
        {"lpd://10.0.0.5/queue", true},
        {"dnssd://Zebra._pdl-datastream._tcp.local/", true},
        {"smb://server/receipt", true},
        {"file:///tmp/out.prn", false},
        {"file:/dev/null", false},
        {"/dev/null", false},
        {"cups-pdf:/", false},
        {"socket:", false},
        {"", false},
        {":usb", false},
        {"usbx://a", false},
    };
    // Streaming the URI names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(cupsDeviceAllowed(c.uri), c.ok) << c.uri;
}

// A printer passes only if every port in its list passes and its driver is not a PDF writer. "PDF
// on USB" fails on the driver alone, and "Pool with a file" fails because one member is FILE:. An
// empty port list fails unless the printer name is itself a share, as in the case named by a share
// with ports "". An IPv4 port with an octet of 300 fails.
TEST(Spooler, WindowsPorts) {
    struct {
        const char* name;
        const char* ports;
        const char* driver;
        bool ok;
    } cases[] = {
        {"EPSON TM-T20III Receipt", "USB001", "EPSON TM-T20III Receipt", true},
        {"Label", "COM3:", "ZDesigner ZD421-203dpi ZPL", true},
        {"Old", "LPT1:", "Generic / Text Only", true},
        {"Office", "IP_192.168.1.20", "HP Universal Printing PCL 6", true},
        {"Office 2", "192.168.1.20_1", "HP Universal Printing PCL 6", true},
        {"Office 3", "192.168.1.20", "HP Universal Printing PCL 6", true},
        {"Wsd", "WSD-5c2f4b9e-0b1c-4c4b-9a55-1a2b3c4d5e6f", "Brother QL-820NWB", true},
        {"Pool", "USB001, USB002", "Generic / Text Only", true},
        {"\\\\server\\receipt", "", "EPSON TM-T20III Receipt", true},
        {"Shared port", "\\\\server\\receipt", "Generic / Text Only", true},
        {"Wine", "CUPS:receipt", "Generic / Text Only", true},
        {"Microsoft Print to PDF", "PORTPROMPT:", "Microsoft Print To PDF", false},
        {"Microsoft XPS Document Writer", "PORTPROMPT:", "Microsoft XPS Document Writer v4", false},
        {"OneNote", "nul:", "Send to Microsoft OneNote 16 Driver", false},
        {"Fax", "SHRFAX:", "Microsoft Shared Fax Driver", false},
        {"To file", "FILE:", "Generic / Text Only", false},
        {"Path", "C:\\out\\receipt.prn", "Generic / Text Only", false},
        {"Unc path", "\\\\server\\share\\x.prn", "Generic / Text Only", true},  // a share, as Windows sees it
        {"Slash", "out/receipt.prn", "Generic / Text Only", false},
        {"PDF on USB", "USB001", "Some PDF Writer", false},
        {"Pool with a file", "USB001,FILE:", "Generic / Text Only", false},
        {"Empty", "", "Generic / Text Only", false},
        {"Bad address", "192.168.1.300", "Generic / Text Only", false},
        {"USB text", "USBx", "Generic / Text Only", false},
    };
    // Both the name and the ports are printed, because several cases share a driver or a port
    // string.
    for (const auto& c : cases) EXPECT_EQ(windowsPortAllowed(c.name, c.ports, c.driver), c.ok) << c.name << " " << c.ports;
}

// A name is refused for control bytes, for DEL, for a bidirectional override and for bytes that
// are not valid UTF-8. Accented letters in a share name pass.
TEST(Spooler, Names) {
    EXPECT_TRUE(validName("receipt"));
    EXPECT_TRUE(validName("EPSON TM-T20III Receipt (copy 1)"));
    EXPECT_TRUE(validName("\\\\server\\Étiquettes"));
    // The length limit counts bytes and includes maxNameBytes itself; one byte more fails.
    EXPECT_TRUE(validName(std::string(maxNameBytes, 'x')));
    EXPECT_FALSE(validName(std::string(maxNameBytes + 1, 'x')));
    EXPECT_FALSE(validName(""));
    EXPECT_FALSE(validName("a\nb"));
    EXPECT_FALSE(validName("a\x7f"));
    EXPECT_FALSE(validName("a\xe2\x80\xae"));  // U+202E
    EXPECT_FALSE(validName("a\xff"));
}

TEST(Spooler, InstalledMember) {
    // The result starts with a comma, so it can be appended inside an existing JSON object. An
    // empty list still yields the member with an empty array.
    EXPECT_EQ(installedMember({}), R"(,"installed":[])");
    std::vector<installed> list{{"receipt", true, "idle", {}}, {"a\"<b", false, "", {"paused", "no paper"}}};
    EXPECT_EQ(installedMember(list),
              R"(,"installed":[{"name":"receipt","default":true,"state":"idle","problems":[]},)"
              R"({"name":"a\"\u003cb","default":false,"problems":["paused","no paper"]}])");
    // An empty document name falls back to the fixed job title; any other name is kept as given.
    EXPECT_EQ(documentName(""), "Dorvel print job");
    EXPECT_EQ(documentName("shop-17"), "shop-17");
}

// "printer" is matched case-insensitively and only at the top level. null counts as absent.
// Numbers, arrays and objects count as present but leave the name empty. When the key repeats, a
// later non-string value wins and empties the name.
TEST(Spooler, PrinterMember) {
    struct {
        const char* body;
        bool has;
        std::string printer;
    } cases[] = {
        {R"({"printer":"EPSON TM-T20III Receipt","base64":"QUJD"})", true, "EPSON TM-T20III Receipt"},
        {R"({"PRINTER":"a"})", true, "a"},
        {R"({"printer":null})", false, ""},
        {R"({"printer":7})", true, ""},
        {R"({"printer":["a"]})", true, ""},
        {R"({"printer":"a","printer":{"x":"y"}})", true, ""},
        {R"({"x":{"printer":"a"}})", false, ""},
        {R"({"host":"10.0.0.1"})", false, ""},
    };
    for (const auto& c : cases) {
        dorvel::job j = dorvel::readJob(c.body);
        EXPECT_EQ(j.hasPrinter, c.has) << c.body;
        EXPECT_EQ(j.printer, c.printer) << c.body;
    }
    // A long name is kept only to one byte past the longest a caller may
    // give, so that it is refused as too long.
    std::string longName(100000, 'x');
    dorvel::job j = dorvel::readJob(R"({"printer":")" + longName + R"("})");
    // The 100000-byte name is cut to maxNameBytes + 1 rather than to maxNameBytes, so validName
    // below still refuses it.
    EXPECT_EQ(j.printer.size(), maxNameBytes + 1);
    EXPECT_FALSE(validName(j.printer));
}

// /printers lists the installed printers only for "installed": true.
TEST(Spooler, InstalledAskedFor) {
    // Only a literal JSON true sets installed; the strings "true", 1 and null do not. A repeated
    // key whose later value is not true gives false. An empty body gives false without failing.
    struct {
        const char* body;
        bool installed;
    } cases[] = {
        {"", false},
        {"{}", false},
        {R"({"installed":true})", true},
        {R"({"INSTALLED":true})", true},
        {R"({"installed":false})", false},
        {R"({"installed":"true"})", false},
        {R"({"installed":1})", false},
        {R"({"installed":true,"installed":[true]})", false},
        {R"({"x":{"installed":true}})", false},
        {R"({"installed":null})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(dorvel::readJob(c.body).installed, c.installed) << c.body;
}

// Where the ask on an installed printer goes: only a serial device node
// (with its speed) or a private printer's address on port 9100.
TEST(Spooler, CupsAskTargets) {
    // baud stays 0 when the option is missing or too large to hold. It is found whether options
    // are joined by '+' or '&'. The device must lie under /dev/, with no "..", no space and a
    // non-empty remainder. A socket needs an IPv4 literal with port 9100 or no port, and a
    // trailing path or query is ignored.
    struct {
        const char* uri;
        const char* device;
        unsigned baud;
        const char* host;
    } cases[] = {
        {"serial:/dev/ttyS0", "/dev/ttyS0", 0, ""},
        {"serial:/dev/ttyUSB1?baud=38400+bits=8+parity=none", "/dev/ttyUSB1", 38400, ""},
        {"SERIAL:/dev/pts/7?bits=8&baud=9600", "/dev/pts/7", 9600, ""},
        {"serial:/dev/ttyS0?baud=99999999999999", "/dev/ttyS0", 0, ""},
        {"serial:/tmp/out.prn", "", 0, ""},
        {"serial:/dev/../tmp/x", "", 0, ""},
        {"serial:/dev/", "", 0, ""},
        {"serial:/dev/tty S0", "", 0, ""},
        {"serial:ttyS0", "", 0, ""},
        {"socket://192.168.1.20", "", 0, "192.168.1.20"},
        {"socket://192.168.1.20:9100", "", 0, "192.168.1.20"},
        {"socket://10.0.0.7:9100/?waiteof=false", "", 0, "10.0.0.7"},
        {"socket://192.168.1.20:9101", "", 0, ""},
        {"socket://printer.local:9100", "", 0, ""},
        {"socket://192.168.1.20_1", "", 0, ""},
        {"usb://EPSON/TM-T20III?serial=X1", "", 0, ""},
        {"parallel:/dev/lp0", "", 0, ""},
        {"ipp://printer.local/ipp/print", "", 0, ""},
        {"lpd://10.0.0.5/queue", "", 0, ""},
        {"file:///dev/ttyS0", "", 0, ""},
        {"", "", 0, ""},
    };
    for (const auto& c : cases) {
        askTarget t = cupsAskTarget(c.uri);
        // A case expects a target exactly when its device or host is non-empty. Otherwise error
        // must equal cannotAsk; for example, "serial:/tmp/out.prn" expects both empty and so
        // cannotAsk.
        bool asked = *c.device || *c.host;
        EXPECT_EQ(t.device, c.device) << c.uri;
        EXPECT_EQ(t.baud, c.baud) << c.uri;
        EXPECT_EQ(t.host, c.host) << c.uri;
        EXPECT_EQ(t.error, asked ? "" : cannotAsk) << c.uri;
        // No CUPS URI in these cases is sent through the spooler.
        EXPECT_FALSE(t.throughSpooler) << c.uri;
    }
}

// Only USB, COM and LPT ports with a number are askable, matched case-insensitively, and a
// trailing comma is allowed. One network port in a pool refuses the whole list, and extra text
// after "LPT1:" fails.
TEST(Spooler, WindowsPortsAskable) {
    struct {
        const char* ports;
        bool ok;
    } cases[] = {
        {"USB001", true},    {"COM3:", true},          {"LPT1:", true},         {"usb002, USB003", true},
        {"USB001,", true},   {"IP_192.168.1.20", false}, {"192.168.1.20", false}, {"WSD-5c2f4b9e", false},
        {"\\\\server\\receipt", false}, {"CUPS:receipt", false}, {"FILE:", false}, {"", false},
        {"USB001, IP_10.0.0.1", false}, {"COM", false}, {"USBX", false}, {"LPT1:x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(windowsPortAskable(c.ports), c.ok) << c.ports;
}
