// HTTP replies turned into pictures: an image request operation that decodes
// the body into a bitmap off the main thread, an in-memory image cache keyed
// by URL, and loading an image view's picture from a URL.
//
//   auto* op = NKImageRequestOperation::imageRequestOperationWithRequest(request,
//       [](platform::Image* image) { ... });        // on the main queue
//   queue->addOperation(op);
//   NKImageViewLoader::setImageWithURL(imageView, "http://127.0.0.1:8080/a.png");
#pragma once

#include "NKHTTPRequestOperation.h"
#include "platform/foundation/Cache.h"
#include "platform/foundation/MediaUse.h"
#include "platform/widgets/ImageView.h"

inline constexpr const char* kNKImageRequestProcessingQueueLabel =
    NK_NETWORKING_PREFIX ".networking.image-request.processing";

// The code (in kNKNetworkingErrorDomain; no URL error has it) an image
// request fails with when its picture's decoder could not run (see
// platform::OutsidePicture::Result::couldNotRun): the failure says nothing
// of the reply's bytes, so the caller keeps what it has, refuses nothing and
// may ask again later. A reply whose bytes are no picture the program takes
// still succeeds, without an image.
inline constexpr std::int64_t kNKImageDecoderCouldNotRunError = 4001;

class NKImageRequestOperation : public NKHTTPRequestOperation {
public:
    NK_OPERATION_CLASS_BODY(NKImageRequestOperation)

    using ImageSuccess = std::function<void(NKImageRequestOperation*, platform::Image*)>;
    using ImageProcessing = std::function<platform::Ref<platform::Image>(platform::Image*)>;
    using RequestSuccess = std::function<void(platform::URLRequest*, platform::URLResponse*, platform::Image*)>;
    using RequestFailure = std::function<void(platform::URLRequest*, platform::URLResponse*, const platform::Error&)>;

    // Autoreleased. The processing block runs on the image-processing queue.
    static NKImageRequestOperation* imageRequestOperationWithRequest(platform::URLRequest* request,
                                                                     ImageProcessing processing, RequestSuccess success,
                                                                     RequestFailure failure);
    static NKImageRequestOperation* imageRequestOperationWithRequest(platform::URLRequest* request,
                                                                     std::function<void(platform::Image*)> success);

    bool initWithRequest(platform::URLRequest* request) override;

    // The body decoded at imageScale, made once on demand after the
    // operation has finished; null when there is no body or it does not
    // decode. Decoding always makes a bitmap (the platform keeps no
    // undecoded images), so the first drawing never decodes. When the
    // decoder could not run, it is null and error() says so
    // (kNKImageDecoderCouldNotRunError) until a later call decodes again.
    platform::Ref<platform::Image> responseImage();
    // The decoder's failure first, then the HTTP operation's.
    std::optional<platform::Error> error() const override;
    void setResponseImage(platform::Image* image);
    double imageScale() const;
    // A different scale drops the image, so that the next read decodes again.
    void setImageScale(double scale);
    // What the picture is shown as: the body is decoded through
    // platform::OutsidePicture for this use (larger pictures are scaled down
    // to it, or refused), in a bounded child. By default the largest screen
    // of the device profiles, either way up. A different use drops the
    // image, as a different scale does. The raw body stays in responseData().
    platform::MediaUse mediaUse() const;
    void setMediaUse(const platform::MediaUse& use);
    static platform::MediaUse defaultMediaUse();
    bool automaticallyInflatesResponseImage() const;
    void setAutomaticallyInflatesResponseImage(bool inflate);

    using NKHTTPRequestOperation::setCompletionBlockWithSuccess;
    void setCompletionBlockWithSuccess(ImageSuccess success, Failure failure);
    void setCompletionBlockWithAnySuccess(AnySuccess success, Failure failure) override;

    // The concurrent queue where images are decoded.
    static platform::DispatchQueue* imageProcessingQueue();

private:
    platform::Ref<platform::Image> _responseImage;
    std::optional<platform::Error> _decoderError;  // the last decode's, when its decoder could not run
    double _imageScale = 1;
    platform::MediaUse _mediaUse = defaultMediaUse();
    bool _automaticallyInflatesResponseImage = true;
};

// Decoded images by request URL. Thread-safe; no limits.
class NKImageCache : public platform::Cache {
public:
    // Nothing for requests that ask to ignore local data (cache policies 1 and 4).
    platform::Ref<platform::Image> cachedImageForRequest(platform::URLRequest* request) const;
    void cacheImage(platform::Image* image, platform::URLRequest* request);
};

// Loading an image view's picture from a URL, through one shared operation
// queue and one shared image cache. Main thread.
class NKImageViewLoader {
public:
    using Success = std::function<void(platform::URLRequest*, platform::URLResponse*, platform::Image*)>;
    using Failure = std::function<void(platform::URLRequest*, platform::URLResponse*, const platform::Error&)>;

    static void setImageWithURL(platform::ImageView* view, const std::string& url,
                                platform::Image* placeholder = nullptr);
    // With a success block the view's image is not set: the block does it.
    // `body`, when given, is the stream the reply is collected in instead of
    // plain memory: one that fails its writes past a limit bounds what a
    // picture may cost (the request then fails with the stream's error).
    static void setImageWithURLRequest(platform::ImageView* view, platform::URLRequest* request,
                                       platform::Image* placeholder, Success success, Failure failure,
                                       platform::OutputStream* body = nullptr);
    // The same for a picture shown as `use` (decoded for it, see
    // NKImageRequestOperation::setMediaUse), whose success block also gets
    // the reply's bytes as they came (empty for a picture from the cache), so
    // that a caller can keep the file as it is rather than encode the picture
    // again.
    using SuccessWithBody = std::function<void(platform::URLRequest*, platform::URLResponse*, platform::Image*,
                                               const platform::Data& body)>;
    static void setImageWithURLRequest(platform::ImageView* view, platform::URLRequest* request,
                                       platform::Image* placeholder, SuccessWithBody success, Failure failure,
                                       platform::OutputStream* body, const platform::MediaUse& use);
    static void cancelImageRequestOperation(platform::ImageView* view);

    // The view's current operation, or null. The view's association holds
    // it; a caller that keeps it past the next request for the view retains it.
    static NKImageRequestOperation* imageRequestOperation(platform::ImageView* view);
    static platform::OperationQueue* sharedImageRequestOperationQueue();
    static NKImageCache* sharedImageCache();

private:
    static void setImageRequestOperation(platform::ImageView* view, NKImageRequestOperation* operation);
};
