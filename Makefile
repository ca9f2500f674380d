# The two commands a new user needs: `make run` and `make test`. Each installs what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
TEST_BUILD := build/test
RUN_BUILD := build/release
CMAKE_COMMON := -G Ninja -DDOVRIK_VERSION=$(or $(DOVRIK_VERSION),0.0.0-dev)

.PHONY: format-check deps run test build-test build-release bench clean page-build page-test bench-page

deps:
	@scripts/install-deps

# The shell embeds the built page (ui/web/dist), so the page is built first.
build-release: deps page-build
	@cmake -S . -B $(RUN_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DDOVRIK_TESTS=OFF >/dev/null
	@cmake --build $(RUN_BUILD) -j $(JOBS) --target orchestrator ui

# The desktop shell starts the orchestrator (built beside it) with a fresh launch token.
run: build-release
	@$(RUN_BUILD)/ui/ui

build-test: deps page-build
	@cmake -S . -B $(TEST_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DDOVRIK_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)

# Our C++ sources must be formatted (scripts/check-format --fix formats them).
format-check: deps
	@scripts/check-format

test: format-check build-test
	@cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory page-test

# The page: type check and build (dist/ and the embed table), unit tests, then the browser suite
# against the orchestrator of the test build. A Node.js that install-deps had to add comes first.
PAGE_ENV := PATH="$(CURDIR)/third_party/node/node_modules/.bin:$$PATH"
PAGE_ORCHESTRATOR := DOVRIK_ORCHESTRATOR_BIN="$(abspath $(TEST_BUILD))/orchestrator/orchestrator"

page-build: deps
	@cd ui/web && $(PAGE_ENV) npm run --silent build

page-test: page-build build-test
	@cd ui/web && $(PAGE_ENV) npm run --silent test
	@cd ui/web && $(PAGE_ENV) $(PAGE_ORCHESTRATOR) npm run --silent e2e

bench: deps
	@cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DDOVRIK_TESTS=OFF -DDOVRIK_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)

# Page numbers: bundle size, time to the main screen with 1,000 tasks, a 100,000-entry replay.
bench-page: page-build build-test
	@$(PAGE_ENV) $(PAGE_ORCHESTRATOR) node bench/page/run.mjs

clean:
	rm -rf build
