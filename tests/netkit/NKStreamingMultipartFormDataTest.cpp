/*
 * Checks how a multipart form turns its parts into a request body, and how that body travels
 * through a real upload. The first tests finalize a form and read the request's body stream
 * directly, so they need no server; the later ones send the request to a loopback server and
 * compare what its handler received. A form is filled first and finalized afterwards, since
 * finalizing sets the stream, the Content-Type with the boundary and the Content-Length.
 * BrokenStream stands for a part whose source does not deliver what was declared for it.
 */
#include <atomic>

#include "NKTestSupport.h"
#include "netkit/NKHTTPClient.h"
#include "netkit/NKStreamingMultipartFormData.h"

namespace nk_streaming_multipart_form_data_test_cpp {

using namespace platform;
using knot_test::LoopbackServer;
using nk_test::request;
using nk_test::runUntil;

namespace {

// Drains the stream in reads of at most chunk bytes and returns all of them joined. The loop ends
// at 0 or at a negative result, and the check after it accepts only 0, so a read error fails the
// test instead of passing as a short body. largestRead, when given, is raised to the longest
// single read and has to be initialized by the caller.
std::string readAll(InputStream* s, std::size_t chunk, std::size_t* largestRead = nullptr) {
    s->open();
    std::string out;
    std::vector<std::uint8_t> buf(chunk);
    long n;
    while ((n = s->read(buf.data(), buf.size())) > 0) {
        out.append(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n));
        if (largestRead) *largestRead = std::max(*largestRead, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(n, 0);
    s->close();
    return out;
}

// Nothing is sent to this URL: the tests that use this form read the finished body stream
// themselves.
Ref<NKStreamingMultipartFormData> form() {
    return make<NKStreamingMultipartFormData>([](NKStreamingMultipartFormData& f) {
        return f.initWithURLRequest(request("http://127.0.0.1:9/up", "POST"), kUTF8StringEncoding);
    });
}

// Delivers up to 100 bytes in its first read, then either reports an error (fails is true) or ends
// normally. Both ways it gives far less than the 5000 bytes the upload test declares for it.
class BrokenStream : public InputStream {
public:
    explicit BrokenStream(bool fails) : _fails(fails) {}
    void open() override { _status = StreamStatus::Open; }
    void close() override { _status = StreamStatus::Closed; }
    StreamStatus streamStatus() const override { return _status; }
    std::optional<Error> streamError() const override {
        // The error appears only once the bytes were delivered, in step with read(), which returns
        // -1 from the second call on.
        return _fails && _sent ? std::optional<Error>(Error(kPOSIXErrorDomain, 5, "Input/output error")) : std::nullopt;
    }
    long read(std::uint8_t* buffer, std::size_t maxLength) override {
        if (_sent) {
            if (_fails) return -1;
            _status = StreamStatus::AtEnd;
            return 0;
        }
        // A buffer smaller than 100 bytes gets fewer, and the rest is not delivered later, because
        // _sent is set after a single read.
        std::size_t n = std::min<std::size_t>(maxLength, 100);
        std::fill(buffer, buffer + n, 'q');
        _sent = true;
        return static_cast<long>(n);
    }
    bool hasBytesAvailable() const override { return _status == StreamStatus::Open; }

private:
    bool _fails;
    bool _sent = false;
    StreamStatus _status = StreamStatus::NotOpen;
};

}  // namespace

TEST(NKStreamingMultipartFormData, WritesTheExactBodyAndLength) {
    Ref<NKStreamingMultipartFormData> f = form();
    f->appendPartWithFormData(dataFromString("1"), "a");
    Ref<URLRequest> r = f->requestByFinalizingMultipartFormData();
    const std::string b = f->boundary();
    EXPECT_EQ(b.rfind("Boundary+", 0), 0u);
    // The part's content is followed by a line break that belongs to the closing boundary, and
    // that boundary ends with two more dashes. Content-Length has to count all of this framing as
    // well as the one byte of content.
    std::string expected = "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + b + "--\r\n";
    EXPECT_EQ(readAll(r->httpBodyStream(), 4096), expected);
    EXPECT_EQ(r->valueForHTTPHeaderField("Content-Length").value_or(""), std::to_string(expected.size()));
    EXPECT_EQ(r->valueForHTTPHeaderField("Content-Type").value_or(""), "multipart/form-data; boundary=" + b);

    Ref<NKStreamingMultipartFormData> g = form();
    g->appendPartWithFormData(dataFromString("1"), "a");
    g->appendPartWithFormData(dataFromString("2"), "b");
    r = g->requestByFinalizingMultipartFormData();
    // Reads of 7 bytes are shorter than a boundary or a header line, so the stream has to continue
    // in the middle of each of them without losing or repeating bytes.
    std::string two = readAll(r->httpBodyStream(), 7);
    EXPECT_NE(two.find("1\r\n--" + g->boundary() + "\r\nContent-Disposition: form-data; name=\"b\""),
              std::string::npos);
    EXPECT_EQ(std::to_string(two.size()), r->valueForHTTPHeaderField("Content-Length").value_or(""));
    EXPECT_NE(g->boundary(), b);  // a new one for every form

    Ref<NKStreamingMultipartFormData> empty = form();
    Ref<URLRequest> unchanged = empty->requestByFinalizingMultipartFormData();
    // A form without parts gives back a request with neither a body stream nor a multipart
    // Content-Type.
    EXPECT_FALSE(unchanged->httpBodyStream());
    EXPECT_FALSE(unchanged->valueForHTTPHeaderField("Content-Type"));
}

// Names and file names cannot end their quoted value or the header: quotes
// and line breaks are escaped as forms send them.
TEST(NKStreamingMultipartFormData, EscapesQuotesAndLineBreaksInNames) {
    struct Case {
        const char* name;
        const char* fileName;  // null: a field without a file
        const char* header;
    } cases[] = {
        {"a\"b", nullptr, "form-data; name=\"a%22b\""},
        {"x\r\nInjected: 1", nullptr, "form-data; name=\"x%0D%0AInjected: 1\""},
        {"f", "evil\".bin\r\n\r\nbody", "form-data; name=\"f\"; filename=\"evil%22.bin%0D%0A%0D%0Abody\""},
        {"pl\u00e4in", "\u00e9t\u00e9.txt", "form-data; name=\"pl\u00e4in\"; filename=\"\u00e9t\u00e9.txt\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<NKStreamingMultipartFormData> f = form();
        if (c.fileName)
            f->appendPartWithFileData(dataFromString("1"), c.name, c.fileName, "text/plain");
        else
            f->appendPartWithFormData(dataFromString("1"), c.name);
        std::string body = readAll(f->requestByFinalizingMultipartFormData()->httpBodyStream(), 4096);
        EXPECT_NE(body.find("\r\nContent-Disposition: " + std::string(c.header) + "\r\n"), std::string::npos) << body;
        // The escaped name still contains the text Injected, so the search includes the line
        // break: only a break directly before it would start a header of its own.
        EXPECT_EQ(body.find("\r\nInjected"), std::string::npos);
    }
}

TEST(NKStreamingMultipartFormData, ThrottlesAndRefusesBadFileURLs) {
    Ref<NKStreamingMultipartFormData> f = form();
    f->appendPartWithFileData(Data(5000, 'x'), "f", "x.bin", "application/octet-stream");
    // Packets of 1024 bytes with no delay. The read below offers 64 KiB for a body of more than
    // 5000 bytes, so a largest read of exactly 1024 shows that the packet size is the limit, not
    // the buffer.
    f->throttleBandwidthWithPacketSize(1024, 0);
    std::size_t largest = 0;
    Ref<URLRequest> r = f->requestByFinalizingMultipartFormData();
    readAll(r->httpBodyStream(), 64 * 1024, &largest);
    EXPECT_EQ(largest, 1024u);

    struct Case {
        const char* url;
        const char* reason;
    } cases[] = {{"http://127.0.0.1/x", "Expected URL to be a file URL"},
                 {"file:///no/such/file", "File URL not reachable."}};
    for (const auto& c : cases) {
        // A returned value is the failure; the upload test below checks for an empty one when the
        // file exists.
        auto e = f->appendPartWithFileURL(c.url, "file");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), kURLErrorBadURL);
        EXPECT_EQ(e->domain(), kNKNetworkingErrorDomain);
        EXPECT_EQ(e->detail(kLocalizedFailureReasonKey).string(), c.reason);
    }
    // The refused URLs added nothing: the part of 5000 bytes is still the only one.
    EXPECT_EQ(f->bodyStream()->HTTPBodyParts().size(), 1u);
}

TEST(NKStreamingMultipartFormData, ThePartsArriveByteForByteFromMemoryAFileAndAStream) {
    LoopbackServer server;
    // Guards received, which the handler fills on a server thread and the test reads on its own.
    std::mutex m;
    std::map<std::string, std::pair<std::string, std::string>> received;  // name -> filename, content
    server.http().Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m);
        for (const auto& [name, file] : req.files) received[name] = {file.filename, file.content};
        res.set_content("ok", "text/plain");
    });
    server.start();

    knot_test::TempDir dir;
    std::string fileBytes;
    // Steps of 31 modulo 256 give 0, 31, 62 and so on. As 31 is odd, each run of 256 bytes holds
    // every byte value once, including zero and line breaks, so a conversion to text on the way
    // would show.
    for (int i = 0; i < 300000; ++i) fileBytes.push_back(static_cast<char>(i * 31 % 256));
    ASSERT_TRUE(writeFile(dir.file("photo.bin"), dataFromString(fileBytes)));
    // Text that was once every form's fixed boundary cannot end a part now.
    std::string tricky = "before\r\n--Boundary+0xAbCdEfGbOuNdArY\r\nafter";
    std::string streamed(70000, 's');

    Ref<NKHTTPClient> client(NKHTTPClient::clientWithBaseURL(server.url("/")));
    Ref<URLRequest> r = client->multipartFormRequestWithMethod(
        "POST", "upload", Value::Dictionary{{"field", "value"}}, [&](NKStreamingMultipartFormData* f) {
            f->appendPartWithFileData(dataFromString(tricky), "memory", "m.txt", "text/plain");
            EXPECT_FALSE(f->appendPartWithFileURL("file://" + dir.file("photo.bin"), "file"));
            // A stream does not tell its length in advance, so the caller states it, and
            // Content-Length can be known before the stream is read.
            f->appendPartWithInputStream(InputStream::inputStreamWithData(dataFromString(streamed)), "stream", "s.bin",
                                         streamed.size(), "application/octet-stream");
        });
    Ref<NKHTTPRequestOperation> op = nk_test::operation(r);
    nk_test::Outcome out;
    nk_test::observe(op, out);
    client->enqueueHTTPRequestOperation(op);
    ASSERT_TRUE(runUntil([&] { return out.done(); }));
    ASSERT_EQ(out.successes, 1) << out.error->description();
    std::lock_guard lock(m);
    EXPECT_EQ(received["field"].second, "value");
    EXPECT_EQ(received["memory"].second, tricky);
    EXPECT_EQ(received["file"].first, "photo.bin");
    // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of thousands of bytes.
    EXPECT_TRUE(received["file"].second == fileBytes);
    EXPECT_TRUE(received["stream"].second == streamed);
    server.stop();
}

TEST(NKStreamingMultipartFormData, APartThatFailsOrComesUpShortFailsTheUpload) {
    LoopbackServer server;
    std::atomic<int> uploads{0};
    server.http().Post("/upload", [&](const httplib::Request&, httplib::Response& res) {
        ++uploads;
        res.set_content("ok", "text/plain");
    });
    server.start();
    for (bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "stream error" : "stream short of its length");
        Ref<NKStreamingMultipartFormData> f = make<NKStreamingMultipartFormData>([&](NKStreamingMultipartFormData& o) {
            return o.initWithURLRequest(request(server.url("/upload"), "POST"), kUTF8StringEncoding);
        });
        // The part is declared with 5000 bytes but its stream gives 100, then an error in the
        // first round and a plain end in the second.
        f->appendPartWithInputStream(make<BrokenStream>(fails), "s", "s.bin", 5000, "application/octet-stream");
        Ref<URLRequest> r = f->requestByFinalizingMultipartFormData();

        Ref<NKHTTPRequestOperation> op = nk_test::operation(r);
        nk_test::Outcome out;
        nk_test::observe(op, out);
        op->start();
        ASSERT_TRUE(runUntil([&] { return out.done(); }));
        EXPECT_EQ(out.successes, 0);
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->code(), kURLErrorRequestBodyStreamExhausted);
        // The form's own stream reports an error in both rounds, even where the part's stream
        // ended without one: 100 bytes out of 5000 count as a failure, not as the end of the part.
        EXPECT_EQ(f->bodyStream()->streamStatus(), StreamStatus::Error);
        EXPECT_TRUE(f->bodyStream()->streamError());
    }
    // The handler runs once a request's body has been read in full, so a count of 0 shows that
    // neither broken body was taken for a complete upload.
    EXPECT_EQ(uploads.load(), 0);
    server.stop();
}

}  // namespace nk_streaming_multipart_form_data_test_cpp
