#pragma once
// The connections of one API client: one libcurl multi handle and the thread
// that drives it. Every request and every watch of the client is a transfer
// of that handle. Over https the transfers are streams of one HTTP/2
// connection (a new transfer waits for the connection being opened instead of
// opening one of its own); over plain http they take HTTP/1.1 connections
// from the handle's cache, one per transfer in flight.
//
// Only the loop thread touches the multi handle, and an easy handle while its
// transfer runs (its callbacks run there too); other threads post work
// (start, resume, cancel) and wake the loop. A transfer's state is shared by
// its owner and the loop: whichever lets go last frees it, so an owner may
// cancel a transfer and leave at once. Closing (or destroying) the transport
// fails the transfers still running, then stops the loop; later posts are
// refused (a start fails at once).
//
// Internal to the client (client.cc).

#include <curl/curl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrel::kube {

class Transport {
 public:
  // One transfer. The owner sets the easy handle's options (pointing into its
  // own members, which live as long as the transfer) before Start, and reads
  // the outcome and the handle once `finished` is set.
  struct Transfer {
    Transfer();
    virtual ~Transfer();  // cleans up the easy handle
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* const easy;
    char errbuf[CURL_ERROR_SIZE] = {};  // CURLOPT_ERRORBUFFER

    std::mutex mu;  // guards finished, result, failure and the members that derived transfers name
    std::condition_variable_any cv;  // notified under mu when they change
    bool finished = false;  // the loop has let go of the easy handle
    CURLcode result = CURLE_OK;
    // Set when the transfer ended without an outcome of its own: the client
    // was closed, the multi handle failed.
    std::string failure;
  };

  Transport();
  ~Transport();  // closes
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Whether the multi handle could be made; a transport without one fails
  // every transfer at once.
  bool ok() const { return multi_ != nullptr; }

  // Adds the transfer to the multi handle.
  void Start(std::shared_ptr<Transfer> t);
  // Unpauses a transfer whose write callback paused it (CURL_WRITEFUNC_PAUSE).
  void Resume(std::shared_ptr<Transfer> t);
  // Removes the transfer before its end; its state says finished with
  // CURLE_ABORTED_BY_CALLBACK. A transfer already finished is left alone.
  void Cancel(std::shared_ptr<Transfer> t);

  // Fails every transfer still running and stops the loop; idempotent.
  void Close();

  // Blocks until the transfer has finished.
  static void Wait(Transfer& t);

 private:
  enum class Op { Start, Resume, Cancel };
  void Post(Op op, std::shared_ptr<Transfer> t);
  void Run(const std::stop_token& stop);
  static void Finish(Transfer& t, CURLcode result, std::string failure = {});

  CURLM* multi_ = nullptr;
  std::mutex close_mu_;  // serialises Close
  std::mutex mu_;  // guards queue_ and closed_
  std::vector<std::pair<Op, std::shared_ptr<Transfer>>> queue_;
  bool closed_ = false;  // the loop has ended; posted starts fail at once
  // The loop's own: the transfers added to the multi handle.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
  std::jthread thread_;  // last: started once the members above exist
};

}  // namespace ostrel::kube
