# Every fuzz target, one line each: its name (executable fuzz-<name>, replay
# test fuzz-replay.<name>, seed corpus corpus/<name>/, optional dictionary
# dict/<name>.dict), its source in this folder, the libraries it needs.
# Included by CMakeLists.txt (libFuzzer) and Replay.cmake (corpus replay),
# each of which defines kestrova_fuzz_target first.
kestrova_fuzz_target(start-input StartInputFuzz.cpp lifecycle)
kestrova_fuzz_target(quiesce-message QuiesceMessageFuzz.cpp provider)
kestrova_fuzz_target(intercept-conf InterceptConfFuzz.cpp provider)
kestrova_fuzz_target(udp-packet UdpPacketFuzz.cpp provider)
kestrova_fuzz_target(verify-client VerifyClientFuzz.cpp ipc)
kestrova_fuzz_target(verify-server VerifyServerFuzz.cpp ipc)
kestrova_fuzz_target(property-list PropertyListFuzz.cpp platform)
kestrova_fuzz_target(flow-handoff FlowHandoffFuzz.cpp platform)
kestrova_fuzz_target(status StatusFuzz.cpp lifecycle)
kestrova_fuzz_target(quiesce-reply QuiesceReplyFuzz.cpp lifecycle)
kestrova_fuzz_target(frame-reader FrameReaderFuzz.cpp ipc)
kestrova_fuzz_target(stored-configuration StoredConfigurationFuzz.cpp lifecycle platform)
