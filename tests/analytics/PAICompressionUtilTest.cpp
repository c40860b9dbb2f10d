/*
 * Checks that data packed as gzip, zlib or raw deflate unpacks to the same bytes, and that bad
 * input gives no result. One inflate method reads both gzip and zlib and tells them apart by their
 * header, while raw deflate needs a method of its own. Failures come back as an empty optional,
 * with the reason for some of them checked in the captured log.
 */
#include "analytics/PAICompressionUtil.h"

#include <gtest/gtest.h>

#include "platform/foundation/Log.h"

namespace pai_compression_util_test_cpp {

namespace {

// The same phrase stands twice, so the compressor has a repeat to work on.
const platform::Data kText =
    platform::dataFromString("v=1&t=event&ec=Balloon&ea=pop&el=sheep&ev=3 v=1&t=event&ec=Balloon&ea=pop&el=sheep&ev=3");

}  // namespace

TEST(PAICompressionUtilTest, EachFormatRoundTripsWithItsHeader) {
    auto gzip = PAICompressionUtil::pai_dataByGzippingData(kText);
    ASSERT_TRUE(gzip);
    ASSERT_GE(gzip->size(), 2u);
    // 0x1F 0x8B are the two bytes that open every gzip stream.
    EXPECT_EQ((*gzip)[0], 0x1F);
    EXPECT_EQ((*gzip)[1], 0x8B);
    EXPECT_EQ(PAICompressionUtil::pai_dataByInflatingData(*gzip), kText);

    auto zlib = PAICompressionUtil::pai_dataByDeflatingData(kText);
    ASSERT_TRUE(zlib);
    EXPECT_EQ((*zlib)[0], 0x78);
    EXPECT_EQ(PAICompressionUtil::pai_dataByInflatingData(*zlib), kText);

    auto raw = PAICompressionUtil::pai_dataByRawDeflatingData(kText);
    ASSERT_TRUE(raw);
    EXPECT_EQ(PAICompressionUtil::pai_dataByRawInflatingData(*raw), kText);
    EXPECT_FALSE(PAICompressionUtil::pai_dataByInflatingData(*raw));  // no header to detect

    // Levels outside 1..9 are clamped: 0 compresses like 1, 12 like 9.
    EXPECT_EQ(PAICompressionUtil::pai_dataByDeflatingData(kText, 0),
              PAICompressionUtil::pai_dataByDeflatingData(kText, 1));
    EXPECT_EQ(PAICompressionUtil::pai_dataByDeflatingData(kText, 12),
              PAICompressionUtil::pai_dataByDeflatingData(kText, 9));
    // Two empty optionals compare equal, so this shows that the match of levels 0 and 1 is one of
    // real output.
    EXPECT_NE(PAICompressionUtil::pai_dataByDeflatingData(kText, 1), std::nullopt);
}

TEST(PAICompressionUtilTest, RefusesEmptyTrailingAndTruncatedInput) {
    platform::LogCapture log;
    EXPECT_FALSE(PAICompressionUtil::pai_dataByGzippingData({}));
    EXPECT_FALSE(PAICompressionUtil::pai_dataByInflatingData({}));
    EXPECT_FALSE(PAICompressionUtil::pai_dataByGzippingBytes(nullptr, 10));

    platform::Data trailing = *PAICompressionUtil::pai_dataByDeflatingData(kText);
    // A zlib stream marks its own end, so these two bytes lie beyond it. The whole input is
    // refused, although the part before them is complete.
    trailing.push_back(0);
    trailing.push_back(1);
    EXPECT_FALSE(PAICompressionUtil::pai_dataByInflatingData(trailing));
    EXPECT_TRUE(log.contains("finished inflate w/o using all input, 2 bytes left"));
    EXPECT_FALSE(log.contains("tfinished"));

    platform::Data truncated = *PAICompressionUtil::pai_dataByGzippingData(kText);
    // The half that is left still starts with the gzip header, so the format is recognized and the
    // failure comes from the missing end.
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(PAICompressionUtil::pai_dataByInflatingData(truncated));
    EXPECT_TRUE(log.contains("Error trying to inflate some of the payload, error"));
}

}  // namespace pai_compression_util_test_cpp
