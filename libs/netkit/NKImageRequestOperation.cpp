/*
 * Fetches pictures over HTTP, decodes them off the main thread and hands them to image views. A
 * finished operation decodes its body when the image is first read and keeps the bitmap, under
 * _lock, until its scale or use changes. The view loader tries a cache keyed by URL first; on a
 * miss it records a new operation as the view's current one and then queues it. A reply reaches
 * the view or its blocks only while that record holds an equal request. The records sit in one map
 * without a lock, so the loader and its callbacks must stay on the main thread.
 */
#include "NKImageRequestOperation.h"

#include <map>

#include "NKParsedCompletion.h"
#include "platform/ui/Device.h"
#include "platform/ui/OutsidePicture.h"
#include "platform/ui/Screen.h"

using namespace platform;

// ---- NKImageRequestOperation

NKOperationClass* NKImageRequestOperation::operationClass() {
    // Kept for the process: requests still finishing on other threads while
    // the program exits read it.
    static NKOperationClass* const c = new NKOperationClass(
        "NKImageRequestOperation", NKHTTPRequestOperation::operationClass(),
        [] { return Ref<NKHTTPRequestOperation>(make<NKImageRequestOperation>()); }, std::nullopt,
        std::set<std::string>{"image/tiff", "image/jpeg", "image/gif", "image/png", "image/ico", "image/x-icon",
                              "image/bmp", "image/x-bmp", "image/x-xbitmap", "image/x-win-bitmap"},
        {"tif", "tiff", "jpg", "jpeg", "gif", "png", "ico", "bmp", "cur"});
    return c;
}

DispatchQueue* NKImageRequestOperation::imageProcessingQueue() {
    // The global queue runs blocks concurrently on a pool of workers; the
    // decoding needs no queue of its own.
    return DispatchQueue::global();
}

bool NKImageRequestOperation::initWithRequest(URLRequest* request) {
    if (!NKHTTPRequestOperation::initWithRequest(request)) return false;
    registerForCoding<NKImageRequestOperation>("NKImageRequestOperation");
    // Replaces the field's default of 1, so pictures decode for the main screen's density unless
    // setImageScale changes it afterwards.
    _imageScale = Screen::mainScreen()->scale();
    _automaticallyInflatesResponseImage = true;
    return true;
}

Ref<Image> NKImageRequestOperation::responseImage() {
    // The lock is held through the whole decode: a second caller waits, then finds the finished
    // image instead of decoding again. Readers of the scale or the use wait as well. Before the
    // operation finishes, the result is null and nothing is stored. A decode that yields no image
    // is not remembered, so the next call tries again.
    std::lock_guard lock(_lock);
    if (!_responseImage && isFinished()) {
        const Data& body = responseData();
        if (!body.empty()) {
            // The decoders are picked by content, whatever the MIME type
            // says, so a body mislabelled as PNG still decodes; always in a
            // bounded child, and never larger than the picture's use. One
            // whose decoder could not run is held by its address.
            Ref<URLRequest> req = request();
            OutsidePicture::Result result = OutsidePicture::decode(body.data(), body.size(), _mediaUse, _imageScale,
                                                                   req ? req->url() : std::string());
            _responseImage = result.image;
            // Cleared on each decode, so a retry whose decoder does run also removes the earlier
            // failure from error().
            _decoderError.reset();
            // Only a decoder that could not run counts as an error. Bytes that are no picture
            // leave both the image and _decoderError empty, and the request still succeeds with a
            // null image.
            if (result.couldNotRun) {
                Value::Dictionary details{{kLocalizedDescriptionKey, "The picture's decoder could not run (" +
                                                                         result.refusal + "): ask again later"}};
                if (req) details[kURLErrorFailingURLErrorKey] = req->url();
                _decoderError = Error(kNKNetworkingErrorDomain, kNKImageDecoderCouldNotRunError, details);
            }
        }
    }
    return _responseImage;
}

std::optional<Error> NKImageRequestOperation::error() const {
    {
        // The inner scope releases the lock before the base class is asked for its own error.
        std::lock_guard lock(_lock);
        if (_decoderError) return _decoderError;
    }
    return NKHTTPRequestOperation::error();
}

void NKImageRequestOperation::setResponseImage(Image* image) {
    // An image set here is returned by responseImage() without any decoding; setting null makes
    // the next read of a finished operation decode the body again.
    std::lock_guard lock(_lock);
    _responseImage = image;
}

double NKImageRequestOperation::imageScale() const {
    std::lock_guard lock(_lock);
    return _imageScale;
}

void NKImageRequestOperation::setImageScale(double scale) {
    std::lock_guard lock(_lock);
    // An unchanged scale returns early, which keeps the bitmap already decoded.
    if (scale == _imageScale) return;
    _imageScale = scale;
    _responseImage = nullptr;
}

MediaUse NKImageRequestOperation::mediaUse() const {
    std::lock_guard lock(_lock);
    return _mediaUse;
}

void NKImageRequestOperation::setMediaUse(const MediaUse& use) {
    std::lock_guard lock(_lock);
    if (use.name == _mediaUse.name && use.maxWidth == _mediaUse.maxWidth && use.maxHeight == _mediaUse.maxHeight)
        return;
    _mediaUse = use;
    _responseImage = nullptr;
}

MediaUse NKImageRequestOperation::defaultMediaUse() {
    // Kept for the process: operations are made on any thread.
    static const MediaUse& use = *new MediaUse([] {
        // The longest screen edge in pixels over the device profiles, used for both width and
        // height so that either orientation fits. A 320 by 480 screen at scale 2 gives max(320,
        // 480) * 2 = 960, hence a 960 by 960 bound unless another profile exceeds it.
        int side = 0;
        for (const DeviceProfile& p : Device::profiles())
            side = std::max(side, static_cast<int>(std::max(p.screenSize.width, p.screenSize.height) * p.scale));
        return MediaUse{"a picture the HTTP client loads", side, side};
    }());
    return use;
}

bool NKImageRequestOperation::automaticallyInflatesResponseImage() const {
    std::lock_guard lock(_lock);
    return _automaticallyInflatesResponseImage;
}

void NKImageRequestOperation::setAutomaticallyInflatesResponseImage(bool inflate) {
    std::lock_guard lock(_lock);
    _automaticallyInflatesResponseImage = inflate;
}

void NKImageRequestOperation::setCompletionBlockWithSuccess(ImageSuccess success, Failure failure) {
    // The image is decoded on the processing queue, off the main thread.
    NKSetParsedCompletion(
        this, imageProcessingQueue(), [](NKImageRequestOperation* op) { return op->responseImage(); },
        [success](NKImageRequestOperation* op, const Ref<Image>& image) {
            // The image may be null here, and it is lent as a plain pointer: a block that needs it
            // after returning must take its own reference.
            if (success) success(op, image.get());
        },
        std::move(failure));
}

void NKImageRequestOperation::setCompletionBlockWithAnySuccess(AnySuccess success, Failure failure) {
    // An empty block is passed on as an empty ImageSuccess. Wrapping it would produce a callable
    // that looks set and throws when called.
    setCompletionBlockWithSuccess(success ? ImageSuccess([success](NKImageRequestOperation* op, Image* image) {
                                      // A null image arrives as an empty Ref<Image> inside the
                                      // variant, not as std::monostate.
                                      success(op, NKResponseObject(Ref<Image>(image)));
                                  })
                                          : ImageSuccess(),
                                  std::move(failure));
}

NKImageRequestOperation* NKImageRequestOperation::imageRequestOperationWithRequest(URLRequest* request,
                                                                                   ImageProcessing processing,
                                                                                   RequestSuccess success,
                                                                                   RequestFailure failure) {
    auto* op = makeAutoreleased<NKImageRequestOperation>(
        [&](NKImageRequestOperation& o) { return o.initWithRequest(request); });
    if (!op) return nullptr;
    op->setCompletionBlockWithSuccess(ImageSuccess([processing, success](NKImageRequestOperation* op, Image* image) {
                                          if (!success) return;
                                          // The block receives plain pointers, so these references
                                          // keep the operation and the image alive across the two
                                          // queue hops below.
                                          Ref<NKImageRequestOperation> keep(op);
                                          Ref<Image> original(image);
                                          if (processing) {
                                              imageProcessingQueue()->async([keep, original, processing, success] {
                                                  // The processing block must accept null, since a
                                                  // body that is no picture still counts as success.
                                                  Ref<Image> processed = processing(original);
                                                  // The success queue is read after processing has
                                                  // ended, so a queue set in the meantime is the one
                                                  // used.
                                                  keep->successQueue()->async([keep, processed, success] {
                                                      success(keep->request(), keep->response(), processed);
                                                  });
                                              });
                                          } else {
                                              success(op->request(), op->response(), image);
                                          }
                                      }),
                                      [failure](NKHTTPRequestOperation* op, const Error& e) {
                                          if (failure) failure(op->request(), op->response(), e);
                                      });
    return op;
}

NKImageRequestOperation* NKImageRequestOperation::imageRequestOperationWithRequest(
    URLRequest* request, std::function<void(Image*)> success) {
    // This form passes no failure block, so a failed request is not reported to the caller.
    return imageRequestOperationWithRequest(
        request, nullptr,
        success ? RequestSuccess([success](URLRequest*, URLResponse*, Image* image) { success(image); })
                : RequestSuccess(),
        nullptr);
}

// ---- NKImageCache

Ref<Image> NKImageCache::cachedImageForRequest(URLRequest* request) const {
    if (!request) return {};
    auto policy = request->cachePolicy();
    if (policy == URLRequestCachePolicy::ReloadIgnoringLocalCacheData ||
        policy == URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData)
        return {};
    // The cast turns a missing entry, or a cached object that is not an image, into null.
    return Ref<Image>(dynamic_cast<Image*>(objectForKey(request->url()).get()));
}

void NKImageCache::cacheImage(Image* image, URLRequest* request) {
    // Only the URL is the key: requests that differ just in their headers share one entry. A null
    // image is not stored, so it cannot replace a good one.
    if (image && request) setObject(image, request->url());
}

// ---- NKImageViewLoader

namespace {

struct Association {
    // Weak, so that the map does not keep a view alive. The map's key is a bare address that a new
    // view may reuse, and this reference tells whether the entry's own view still exists.
    WeakRef<ImageView> view;
    Ref<NKImageRequestOperation> operation;
};
// Main thread only.
std::map<const ImageView*, Association>& associations() {
    static auto& a = *new std::map<const ImageView*, Association>();
    return a;
}

}  // namespace

namespace {

SharedInstance<OperationQueue> gSharedQueue;
SharedInstance<NKImageCache> gSharedCache;

}  // namespace

OperationQueue* NKImageViewLoader::sharedImageRequestOperationQueue() { return gSharedQueue.get(); }

NKImageCache* NKImageViewLoader::sharedImageCache() { return gSharedCache.get(); }

NKImageRequestOperation* NKImageViewLoader::imageRequestOperation(ImageView* view) {
    auto& a = associations();
    auto it = a.find(view);
    if (it == a.end()) return nullptr;
    if (!it->second.view.get()) {  // a view that is gone, at an address now reused
        a.erase(it);
        return nullptr;
    }
    return it->second.operation.get();
}

void NKImageViewLoader::setImageRequestOperation(ImageView* view, NKImageRequestOperation* operation) {
    auto& a = associations();
    // Forget views that are gone.
    for (auto it = a.begin(); it != a.end();) it = it->second.view.get() ? std::next(it) : a.erase(it);
    if (operation)
        a[view] = {WeakRef<ImageView>(view), Ref<NKImageRequestOperation>(operation)};
    else
        a.erase(view);
}

void NKImageViewLoader::cancelImageRequestOperation(ImageView* view) {
    // The local reference keeps the operation alive during cancel(), even if the view's entry is
    // removed meanwhile.
    if (Ref<NKImageRequestOperation> op = imageRequestOperation(view)) op->cancel();
    setImageRequestOperation(view, nullptr);
}

void NKImageViewLoader::setImageWithURL(ImageView* view, const std::string& url, Image* placeholder) {
    Ref<URLRequest> request(URLRequest::requestWithURL(url));
    request->addValue("image/*", "Accept");
    setImageWithURLRequest(view, request, placeholder, nullptr, nullptr);
}

void NKImageViewLoader::setImageWithURLRequest(ImageView* view, URLRequest* request, Image* placeholder,
                                               Success success, Failure failure, OutputStream* body) {
    setImageWithURLRequest(view, request, placeholder,
                           success ? SuccessWithBody([success](URLRequest* r, URLResponse* response, Image* image,
                                                               const Data&) { success(r, response, image); })
                                   : SuccessWithBody(),
                           std::move(failure), body, NKImageRequestOperation::defaultMediaUse());
}

void NKImageViewLoader::setImageWithURLRequest(ImageView* view, URLRequest* request, Image* placeholder,
                                               SuccessWithBody success, Failure failure, OutputStream* body,
                                               const MediaUse& use) {
    // The earlier request goes first, so that its late reply cannot overwrite what this call
    // shows.
    cancelImageRequestOperation(view);
    if (Ref<Image> cached = sharedImageCache()->cachedImageForRequest(request)) {
        setImageRequestOperation(view, nullptr);
        // On a cache hit the block runs at once, before this call returns, with null for both
        // request and response.
        if (success)
            success(nullptr, nullptr, cached, Data());
        else
            view->setImage(cached);
        return;
    }
    // Without a placeholder the view keeps its previous picture while the new one loads.
    if (placeholder) view->setImage(placeholder);
    Ref<NKImageRequestOperation> op =
        make<NKImageRequestOperation>([&](NKImageRequestOperation& o) { return o.initWithRequest(request); });
    if (body) op->setOutputStream(body);
    op->setMediaUse(use);
    Ref<URLRequest> asked(request);
    // Weak, so that a pending download does not keep its view alive.
    WeakRef<ImageView> weakView(view);
    // Returns the view if it still exists and its current operation asks for an equal request,
    // else null. If the view moved from a.png to b.png, a late a.png reply gets null. If the same
    // request was made again, the older reply is still accepted, but the record stays because it
    // belongs to the newer operation.
    auto stillWanted = [weakView, asked](NKHTTPRequestOperation* op) -> Ref<ImageView> {
        Ref<ImageView> v = weakView.lock();
        if (!v) return {};
        Ref<NKImageRequestOperation> current = imageRequestOperation(v);
        if (!current || !current->request()->isEqual(asked)) return {};
        if (current.get() == op) setImageRequestOperation(v, nullptr);
        return v;
    };
    op->setCompletionBlockWithSuccess(
        NKImageRequestOperation::ImageSuccess([stillWanted, success, asked](NKImageRequestOperation* op, Image* image) {
            if (Ref<ImageView> v = stillWanted(op)) {
                if (success)
                    success(op->request(), op->response(), image, op->responseData());
                else if (image)
                    v->setImage(image);
            }
            // Runs even when the view is gone or shows something else, so the finished download
            // still serves later requests for that URL.
            sharedImageCache()->cacheImage(image, asked);
        }),
        [stillWanted, failure](NKHTTPRequestOperation* op, const Error& e) {
            // stillWanted comes first because it also clears the view's record, which must happen
            // even without a failure block.
            if (stillWanted(op) && failure) failure(op->request(), op->response(), e);
        });
    // Recorded before queueing, because stillWanted turns away a reply whose view has no current
    // operation.
    setImageRequestOperation(view, op);
    sharedImageRequestOperationQueue()->addOperation(op);
}
