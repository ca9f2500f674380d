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

# CI builds the tests from nothing on every run, where compiling in batches saves most of the
# time; elsewhere each file is compiled alone, so an edit rebuilds only its own file.
UNITY ?= $(if $(filter true 1,$(CI)),ON,OFF)

build-test: deps page-build
	@cmake -S . -B $(TEST_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DDOVRIK_SANITIZE=ON \
	  -DDOVRIK_UNITY=$(UNITY) >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)

# Our C++ sources (clang-format) and the page's (prettier) must be formatted (scripts/check-format
# --fix formats them).
format-check: deps
	@scripts/check-format

# Every skipped test case is listed after the run (scripts/test-skips); with CI=true a skip that
# tests/skips-allowed-on-ci does not allow fails the run. The page's suites run beside CTest, whose
# last minutes leave most cores to a few long suites; their report follows CTest's.
# A failed run ends with its failing checks in brief, since a long log is often read from its end.
test: format-check build-test
	@rm -rf $(TEST_BUILD)/test-results
	@status=0; ($(PAGE_TEST)) >build/page-test.log 2>&1 & page=$$!; \
	  (cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)) 2>&1 | tee build/ctest.log; \
	  ((PIPESTATUS[0] == 0)) || status=1; \
	  scripts/test-skips $(TEST_BUILD)/test-results 2>&1 | tee build/skips.log; \
	  ((PIPESTATUS[0] == 0)) || status=1; \
	  wait $$page || status=1; echo "page suites:"; cat build/page-test.log; \
	  if ((status != 0)); then echo "failing, in brief:"; grep -ahE \
	    '^( ?FAIL:? |\[  FAILED  \] [A-Z]|not ok |skip not allowed)|: Failure$$|^(Expected|  Actual|Value of|Which is)|\*\*\*(Failed|Timeout)' \
	    build/ctest.log build/skips.log build/page-test.log | head -80; fi; exit $$status

# The page: type check and build (dist/ and the embed table), unit tests, then the browser suite
# against the orchestrator of the test build. A Node.js that install-deps had to add comes first.
PAGE_ENV := PATH="$(CURDIR)/third_party/node/node_modules/.bin:$$PATH"
PAGE_ORCHESTRATOR := DOVRIK_ORCHESTRATOR_BIN="$(abspath $(TEST_BUILD))/orchestrator/orchestrator" \
  DOVRIK_ACCOUNT_FAKES_BIN="$(abspath $(TEST_BUILD))/tests/fakes/account/dovrik-account-fakes"

# The page is built again only when one of its inputs is newer than the built page: the shell
# embeds dist, so an untouched dist leaves the shell as it is. The bundler's report goes to
# build/page-build.log and is shown only when the build fails.
PAGE_INPUTS := $(shell find ui/web/src ui/web/build ui/web/public -type f 2>/dev/null) \
  $(wildcard ui/web/index.html ui/web/package.json ui/web/package-lock.json ui/web/tsconfig.json \
    ui/web/vite.config.ts ui/web/csp.mjs)
PAGE_BUILT := ui/web/dist/index.html

page-build: deps $(PAGE_BUILT)

$(PAGE_BUILT): $(PAGE_INPUTS) | deps
	@echo "page: building ui/web (report in build/page-build.log)"
	@mkdir -p build
	@cd ui/web && $(PAGE_ENV) npm run --silent build >../../build/page-build.log 2>&1 || \
	  { cat ../../build/page-build.log; exit 1; }

PAGE_TEST = cd ui/web && $(PAGE_ENV) npm run --silent test && $(PAGE_ENV) $(PAGE_ORCHESTRATOR) npm run --silent e2e

page-test: page-build build-test
	@$(PAGE_TEST)

bench: deps
	@cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DDOVRIK_TESTS=OFF -DDOVRIK_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)

# Page numbers: bundle size, time to the main screen with 1,000 tasks, a 100,000-entry replay.
bench-page: page-build build-test
	@$(PAGE_ENV) $(PAGE_ORCHESTRATOR) node bench/page/run.mjs

clean:
	rm -rf build
