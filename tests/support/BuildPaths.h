// Paths that only the build knows: where it put the content bundle, the tools
// and the program, and where the test fixtures are. The build compiles them
// into each test program that needs them (knot_build_paths in
// cmake/KnotModules.cmake) as one small generated file, so that the test
// sources name no folder of the checkout and compile to the same objects in
// every clone, which a compiler cache can then share.
//
//   platform::Bundle::setMainBundlePath(knot_test::testBundleDir());
#pragma once

namespace knot_test {

// tests/fixtures in the source tree.
const char* testFixturesDir();
// The font configuration every test program runs with (TestFonts.cpp).
const char* testFontsConf();
// build/unpacked of the checkout: the programs the tests start that the
// machine does not install (scripts/install-deps unpacks them there).
const char* testUnpackedDir();
// The content bundle the build generated; empty in builds without one
// (knot_test_bundle in cmake/KnotModules.cmake).
const char* testBundleDir();
// Its test variant, every clip frame stamped with its number (readFrameStamp);
// empty but in programs built with knot_test_bundle(... STAMPED).
const char* testStampedBundleDir();
// The bundle tool, and the asset sources it builds from.
const char* bundleToolPath();
const char* assetSourcesDir();
// The program itself.
const char* appExecutablePath();
// The analytics suites' helper program (tests/analytics/helper).
const char* analyticsHelperPath();
// The folder of the social suites' stand-in frameworks (tests/social/framework).
const char* socialTestFrameworks();
// A library with thread-local storage of its own (tests/platform/foundation/module).
const char* foundationTestThreadLocalModule();
// The slow disk's library, for LD_PRELOAD (tests/support/slowdisk, SlowDisk.h).
const char* slowDiskModule();
// The user settings screen's resource bundle, as the build drew it.
const char* socialUserSettingsResources();
// The tag-manager suites' wire fixtures, encoded by protoc at build time.
const char* tagmanagerEncodedFixturesDir();
// The protobuf compiler, and the folder its tag-manager schemas are imported from.
const char* protocPath();
const char* tagmanagerProtoDir();

}  // namespace knot_test
