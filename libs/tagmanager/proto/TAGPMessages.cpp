/*
 * Builds the exception for malformed bytes in one place, outside the template that parses them.
 */
#include "tagmanager/proto/TAGPMessages.h"

#include "platform/foundation/Exception.h"

void TAGPThrowMalformed(const std::string& typeName) {
    throw platform::Exception(kTAGPInvalidProtocolBufferException,
                              "Bytes are not a well-formed " + typeName + " message");
}
