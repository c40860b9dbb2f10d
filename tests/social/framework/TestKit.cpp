// A stand-in optional library for the dynamic loader's tests, laid out as a
// framework ("TestKit.framework/TestKit"): a function, a class symbol, a
// string constant and a constant that holds no string.
extern "C" {

__attribute__((visibility("default"))) int TestKitAnswer() { return 42; }

__attribute__((visibility("default"))) int testKitClass __asm__("OBJC_CLASS_$_TKWidget") = 7;

__attribute__((visibility("default"))) extern const char* const TKServiceTypeKith;
const char* const TKServiceTypeKith = "kith-service";

__attribute__((visibility("default"))) extern const char* const TKEmptyConstant;
const char* const TKEmptyConstant = nullptr;
}
