# Repository commands: run, test, build, bench. Each one installs what is missing first.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo

.PHONY: all setup build build-ui build-host build-service run test test-host test-ui test-service test-e2e bench lint clean

all: build

setup:
	@scripts/setup.sh

build: setup
	@$(MAKE) --no-print-directory build-ui build-service
	@$(MAKE) --no-print-directory build-host

build-ui:
	cd ui && npm run --silent build

build-service:
	@if [ -f service/package.json ]; then cd service && npm run --silent build; fi

build-host:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run.sh

test: build
	@$(MAKE) --no-print-directory test-host test-ui test-service test-e2e

test-host:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-ui:
	cd ui && npm run --silent lint && npm test --silent

test-service:
	@if [ -f service/package.json ]; then cd service && npm test --silent; fi

test-e2e:
	cd e2e && npm test --silent

bench: build
	bench/run.sh

lint: setup
	cd ui && npm run --silent lint
	scripts/check-format.sh

clean:
	rm -rf $(BUILD) ui/dist

# Fuzzes each parser that takes outside bytes for FUZZ_SECONDS (default 60) with clang's libFuzzer.
.PHONY: fuzz
fuzz: setup
	host/fuzz/run.sh
