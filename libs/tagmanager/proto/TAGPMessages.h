// The container messages (generated from the .proto files beside this one)
// and the one way the tag manager reads and writes them.
//
//   auto reply = TAGPParse<tagmanager::TAGPSupplementedResource>(bytes);  // throws on bad bytes
//   std::string out = TAGPSerialize(*reply);
//
// Reading does not check required fields: a message that lacks one parses and
// the field reads as its default; the readers that need them check afterwards.
// Extension 101 (TAGPServingValue::ext) is linked in with this header, so a
// served value's references parse into a TAGPServingValue, never into unknown
// bytes. Unknown fields are kept and written back.
#pragma once

#include <memory>
#include <string>

#include "tagmanager/proto/resourcewithmetadata.pb.h"
#include "tagmanager/proto/serving.pb.h"
#include "tagmanager/proto/type_system.pb.h"

// Named exception of bytes that are not a well-formed message.
inline constexpr const char* kTAGPInvalidProtocolBufferException = "InvalidProtocolBufferException";

// Throws platform::Exception named kTAGPInvalidProtocolBufferException with the
// message's type in the reason.
[[noreturn]] void TAGPThrowMalformed(const std::string& typeName);

template <class Message>
std::unique_ptr<Message> TAGPParse(const std::string& bytes) {
    auto message = std::make_unique<Message>();
    if (!message->ParsePartialFromString(bytes)) TAGPThrowMalformed(Message::descriptor()->full_name());
    return message;
}

// Writes every set field, whether or not the required ones are all there.
template <class Message>
std::string TAGPSerialize(const Message& message) {
    return message.SerializePartialAsString();
}
