/*
 * Parse, write and free of the JSON layer on a generated list of 5,000
 * Kubernetes pods (about 20 MB of compact JSON, the shape an API server sends
 * for a pod list), against python3's json module on the same file in the same
 * run: warmed (a process that has done it before: this one, and one python3
 * process kept for the run) and fresh (a new process doing it once: this
 * executable started with --fresh, and a new python3). Each step gives its
 * wall time, the CPU time of the thread that ran it and the minor page
 * faults it caused. The measurements run in interleaved rounds; the table
 * gives the medians.
 */
#include <shared_core/json/Json.hpp>
#include <shared_core/json/JsonHeap.hpp>

#include "PipedChild.hpp"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tavrind::core::json;
using Clock = std::chrono::steady_clock;

// Generates a repeatable pod list, then times parsing, writing and freeing it in this process and
// in child processes, and prints the medians as a table. podList builds the text, which is also
// saved to a temporary file for the children. measureOnce does one round here, while Process
// starts a child and reads the same figures from its output, so both end up as a Timing. main
// checks the round trip, collects the rounds in Samples and removes the files before printing.
// Started with --fresh, the program does one round, prints its figures and ends.
const int kPodCount = 5000;
// Odd, so that median finds a true middle: index 7 / 2 = 3 of the sorted values.
const int kRuns = 7;

std::string hex(unsigned value, int width)
{
   char buffer[32];
   // The width is a minimum: short values get leading zeros, long ones are not cut, so callers
   // mask a value to the digits they want.
   std::snprintf(buffer, sizeof(buffer), "%0*x", width, value);
   return buffer;
}

// Makes a UUID-shaped text from the pod's index and a salt, the same in every run; the salt tells
// apart the different ids of one pod. Unsigned arithmetic wraps without undefined behaviour. The
// last four digits are the index itself, so ids with the same salt differ between pods up to index
// 65535. Pod 0 with salt 0 gives 00000000-0000-4000-a000-5bd1e9950000.
std::string uid(int pod, int salt)
{
   unsigned seed = static_cast<unsigned>(pod) * 2654435761u + static_cast<unsigned>(salt) * 40503u;
   return hex(seed, 8) + "-" + hex(seed >> 16 & 0xffff, 4) + "-4" + hex(seed & 0xfff, 3) + "-a" +
          hex((seed >> 4) & 0xfff, 3) + "-" + hex(seed ^ 0x5bd1e995u, 8) + hex(pod & 0xffff, 4);
}

// Spreads the pods over 28 days and the seconds of a day. Pod 4999 with offset 0: 4999 * 37 %
// 86400 = 12163 seconds is 03:22:43, and 1 + 4999 % 28 = 16, so 2026-12-16T03:22:43Z. An offset
// that passes midnight wraps within the same day.
std::string timestamp(int pod, int offsetSeconds)
{
   int seconds = (pod * 37 + offsetSeconds) % 86400;
   char buffer[32];
   std::snprintf(buffer, sizeof(buffer), "2026-12-%02dT%02d:%02d:%02dZ", 1 + pod % 28,
                 seconds / 3600, seconds / 60 % 60, seconds % 60);
   return buffer;
}

Object nameValue(const std::string& name, const std::string& value)
{
   Object object;
   object["name"] = name;
   object["value"] = value;
   return object;
}

Object managedFields(const std::string& manager, const std::string& operation, int pod)
{
   Object fields;
   fields["manager"] = manager;
   fields["operation"] = operation;
   fields["apiVersion"] = "v1";
   fields["time"] = timestamp(pod, 5);
   fields["fieldsType"] = "FieldsV1";
   Value& v1 = fields;
   // Puts an empty object at the path. The call yields a true value on failure, which becomes an
   // exception, so that a list with missing fields is never measured. The first path starts from
   // nothing below fieldsV1, so the levels on the way have to be created by the call.
   auto mark = [&v1](const std::string& path) {
      if (v1.setValueAtPointerPath(path, Object()))
         throw std::runtime_error("cannot set " + path);
   };
   mark("/fieldsV1/f:metadata/f:labels/.");
   mark("/fieldsV1/f:metadata/f:labels/f:job-name");
   mark("/fieldsV1/f:metadata/f:ownerReferences/.");
   // This key contains double quotes, so the written text holds escapes in a member name and the
   // parser has to undo them.
   mark("/fieldsV1/f:spec/f:containers/k:{\"name\":\"main\"}/f:image");
   mark("/fieldsV1/f:spec/f:containers/k:{\"name\":\"main\"}/f:resources/f:limits/f:cpu");
   mark("/fieldsV1/f:status/f:conditions/k:{\"type\":\"Ready\"}/f:status");
   return fields;
}

// Builds the pod's one container. The values vary with the index at different periods (40 images,
// 300 users, 1000 ports), so that the pods are alike in shape but not in text. The mount called
// home goes with the volume of that name in pod.
Object container(int pod)
{
   std::string job = "tavrind-job-" + std::to_string(100000 + pod);
   Object main;
   main["name"] = "main";
   main["image"] = "registry.example.com/analytics/session:2026.12." + std::to_string(pod % 40);
   Array command;
   command.push_back("/bin/sh");
   command.push_back("-c");
   command.push_back("exec /opt/session/bin/run --job " + job + " --log-level info");
   main["command"] = command;

   Array env;
   env.push_back(nameValue("TAVRIND_JOB_ID", job));
   env.push_back(nameValue("HOME", "/home/user" + std::to_string(pod % 300)));
   env.push_back(nameValue("USER", "user" + std::to_string(pod % 300)));
   env.push_back(nameValue("LANG", "en_US.UTF-8"));
   env.push_back(nameValue("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
   env.push_back(nameValue("SESSION_PORT", std::to_string(8000 + pod % 1000)));
   main["env"] = env;

   Object resources;
   // For pod 10 the limits are 1 + 10 % 8 = 3 CPUs and 512 * 11 = 5632Mi; the requests below are
   // 300m and 2816Mi, a tenth of the CPUs and half of the memory.
   resources["limits"] =
      Object(StringPairList{{"cpu", std::to_string(1 + pod % 8)},
                            {"memory", std::to_string(512 * (1 + pod % 16)) + "Mi"}});
   resources["requests"] =
      Object(StringPairList{{"cpu", std::to_string(pod % 8 * 100 + 100) + "m"},
                            {"memory", std::to_string(256 * (1 + pod % 16)) + "Mi"}});
   main["resources"] = resources;

   Array mounts;
   Object home;
   home["name"] = "home";
   home["mountPath"] = "/home/user" + std::to_string(pod % 300);
   mounts.push_back(home);
   Object token;
   token["name"] = "kube-api-access-" + uid(pod, 9).substr(0, 5);
   token["readOnly"] = true;
   token["mountPath"] = "/var/run/secrets/kubernetes.io/serviceaccount";
   mounts.push_back(token);
   main["volumeMounts"] = mounts;

   Array ports;
   Object port;
   port["containerPort"] = 8000 + pod % 1000;
   port["protocol"] = "TCP";
   ports.push_back(port);
   main["ports"] = ports;
   main["terminationMessagePath"] = "/dev/termination-log";
   main["terminationMessagePolicy"] = "File";
   main["imagePullPolicy"] = "IfNotPresent";
   Object security;
   security["runAsUser"] = 1000 + pod % 300;
   security["runAsGroup"] = 1000;
   security["allowPrivilegeEscalation"] = false;
   main["securityContext"] = security;
   return main;
}

Object condition(const std::string& type, int pod, int offset)
{
   Object object;
   object["type"] = type;
   object["status"] = "True";
   object["lastProbeTime"] = Value();
   object["lastTransitionTime"] = timestamp(pod, offset);
   return object;
}

// Puts together one pod from its index alone, with no random source, so that every run measures
// the same text. The objects are filled from the inside out: each nested one is complete before it
// is assigned to its parent, because a later change to the local variable is not meant to reach
// the parent.
Object pod(int index)
{
   std::string job = "tavrind-job-" + std::to_string(100000 + index);
   std::string podName = job + "-" + uid(index, 3).substr(0, 5);

   Object metadata;
   metadata["name"] = podName;
   metadata["generateName"] = job + "-";
   metadata["namespace"] = "tavrind";
   metadata["uid"] = uid(index, 1);
   // Rises by 7 from pod to pod; the last one, 48213000 + 4999 * 7 = 48247993, stays below the
   // version podList gives the whole list.
   metadata["resourceVersion"] = std::to_string(48213000 + index * 7);
   metadata["creationTimestamp"] = timestamp(index, 0);
   metadata["labels"] =
      Object(StringPairList{{"controller-uid", uid(index, 2)},
                            {"job-name", job},
                            {"tavrind.example.com/user", "user" + std::to_string(index % 300)},
                            {"tavrind.example.com/launcher", "kubernetes"}});
   metadata["annotations"] =
      Object(StringPairList{{"tavrind.example.com/submitted-by", "launcher"},
                            {"tavrind.example.com/job-name", "Session " + std::to_string(index)},
                            {"kubectl.kubernetes.io/default-container", "main"}});
   Array owners;
   Object owner;
   owner["apiVersion"] = "batch/v1";
   owner["kind"] = "Job";
   owner["name"] = job;
   // The same salt as for the controller-uid label, so that the label and the owner reference name
   // the same id.
   owner["uid"] = uid(index, 2);
   owner["controller"] = true;
   owner["blockOwnerDeletion"] = true;
   owners.push_back(owner);
   metadata["ownerReferences"] = owners;
   Array fields;
   fields.push_back(managedFields("kube-controller-manager", "Update", index));
   fields.push_back(managedFields("kubelet", "Update", index));
   metadata["managedFields"] = fields;

   Object spec;
   Array volumes;
   Object home;
   home["name"] = "home";
   Object nfs;
   nfs["server"] = "nfs.storage.example.com";
   nfs["path"] = "/export/home/user" + std::to_string(index % 300);
   home["nfs"] = nfs;
   volumes.push_back(home);
   spec["volumes"] = volumes;
   Array containers;
   containers.push_back(container(index));
   spec["containers"] = containers;
   spec["restartPolicy"] = "Never";
   spec["terminationGracePeriodSeconds"] = 30;
   spec["dnsPolicy"] = "ClusterFirst";
   spec["serviceAccountName"] = "default";
   spec["nodeName"] = "worker-" + std::to_string(index % 64) + ".cluster.example.com";
   spec["securityContext"] = Object();
   spec["schedulerName"] = "default-scheduler";
   Array tolerations;
   Object toleration;
   toleration["key"] = "node.kubernetes.io/not-ready";
   toleration["operator"] = "Exists";
   toleration["effect"] = "NoExecute";
   toleration["tolerationSeconds"] = 300;
   tolerations.push_back(toleration);
   spec["tolerations"] = tolerations;
   spec["priority"] = 0;
   spec["enableServiceLinks"] = true;
   spec["preemptionPolicy"] = "PreemptLowerPriority";

   Object status;
   status["phase"] = index % 5 == 0 ? "Succeeded" : "Running";
   Array conditions;
   conditions.push_back(condition("Initialized", index, 1));
   conditions.push_back(condition("Ready", index, 9));
   conditions.push_back(condition("ContainersReady", index, 9));
   conditions.push_back(condition("PodScheduled", index, 0));
   status["conditions"] = conditions;
   status["hostIP"] =
      "10.20." + std::to_string(index % 64) + "." + std::to_string(10 + index % 200);
   // The last part runs from 2 to 254. As 250 and 253 have no common factor, the pair repeats only
   // after 63,250 pods, so the addresses in this list are all different.
   status["podIP"] =
      "10.244." + std::to_string(index % 250) + "." + std::to_string(index % 253 + 2);
   Array podIPs;
   Object ip;
   // Reads back the address stored above, so podIP has to be set first.
   ip["ip"] = status["podIP"];
   podIPs.push_back(ip);
   status["podIPs"] = podIPs;
   status["startTime"] = timestamp(index, 0);
   Array containerStatuses;
   Object containerStatus;
   containerStatus["name"] = "main";
   Object running;
   running["startedAt"] = timestamp(index, 8);
   Object state;
   state["running"] = running;
   containerStatus["state"] = state;
   containerStatus["lastState"] = Object();
   containerStatus["ready"] = true;
   containerStatus["restartCount"] = 0;
   containerStatus["image"] =
      "registry.example.com/analytics/session:2026.12." + std::to_string(index % 40);
   containerStatus["imageID"] =
      "registry.example.com/analytics/session@sha256:" + uid(index, 5) + uid(index, 6);
   containerStatus["containerID"] = "containerd://" + uid(index, 7) + uid(index, 8);
   containerStatus["started"] = true;
   containerStatuses.push_back(containerStatus);
   status["containerStatuses"] = containerStatuses;
   status["qosClass"] = "Burstable";

   Object object;
   object["kind"] = "Pod";
   object["apiVersion"] = "v1";
   object["metadata"] = metadata;
   object["spec"] = spec;
   object["status"] = status;
   return object;
}

// Returns the text of the whole list. The tree it was written from is local and gone on return, so
// the rounds start from the text alone.
std::string podList()
{
   Object list;
   list["kind"] = "PodList";
   list["apiVersion"] = "v1";
   Object metadata;
   metadata["resourceVersion"] = "48299117";
   list["metadata"] = metadata;
   Array items;
   for (int i = 0; i < kPodCount; ++i)
      items.push_back(pod(i));
   list["items"] = items;
   return list.write();
}

// One step of a round: its wall time, the CPU time of the thread that ran
// it (user and system: page faults are paid in the system part) and the
// minor page faults it caused (memory touched for the first time).
struct Step
{
   double seconds = 0;
   double cpuSeconds = 0;
   long faults = 0;
};

// Each step of one parse, write and free.
struct Timing
{
   Step parse;
   Step write;
   Step free;
   // The length of the text the write step produced, from which its rate is worked out.
   size_t writtenBytes = 0;
};

// Starts on construction; stop gives what has passed since then and may be called again, as it
// resets nothing. Assigning a new StepClock starts the next step. Both ends must be read on the
// same thread, because the CPU time and the faults are those of the calling thread.
class StepClock
{
public:
   StepClock() : start_(Clock::now()), cpu_(threadCpuSeconds()), faults_(threadFaults()) {}

   Step stop() const
   {
      Step step;
      // The wall clock is read before the two getrusage calls below, so that these do not count in
      // the wall time.
      step.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
      step.cpuSeconds = threadCpuSeconds() - cpu_;
      step.faults = threadFaults() - faults_;
      return step;
   }

private:
   static rusage usage()
   {
      // RUSAGE_THREAD is a Linux extension that covers only the calling thread, where RUSAGE_SELF
      // would take in the whole process.
      rusage thread{};
      ::getrusage(RUSAGE_THREAD, &thread);
      return thread;
   }
   static double threadCpuSeconds()
   {
      const rusage thread = usage();
      return thread.ru_utime.tv_sec + thread.ru_utime.tv_usec / 1e6 + thread.ru_stime.tv_sec +
             thread.ru_stime.tv_usec / 1e6;
   }
   static long threadFaults() { return usage().ru_minflt; }

   Clock::time_point start_;
   double cpu_;
   long faults_;
};

// Does one round on the given text: parse into a new document, write it, destroy it, with a clock
// started afresh before each step. A failed parse throws, so no figure comes from a broken
// document.
Timing measureOnce(const std::string& text)
{
   Timing timing;
   StepClock clock;
   // Held by a pointer so that the destruction can be timed at a chosen point; its allocation
   // counts in the parse step.
   std::unique_ptr<Object> document(new Object);
   if (document->parse(text))
      throw std::runtime_error("parse failed");
   timing.parse = clock.stop();

   clock = StepClock();
   // The text lives only until the end of this statement, so giving its memory back counts in the
   // write step and not in the free step.
   timing.writtenBytes = document->write().size();
   timing.write = clock.stop();

   clock = StepClock();
   document.reset();
   timing.free = clock.stop();
   return timing;
}

std::string readFile(const std::string& path)
{
   // Binary mode, so that the bytes come back as they were written.
   std::ifstream in(path, std::ios::binary);
   std::ostringstream text;
   text << in.rdbuf();
   return text.str();
}

// python3 doing the same steps: with "once" it measures one round and ends,
// otherwise it measures one round for every line it reads.
const char* const kPythonScript =
   "import json, resource, sys, time\n"
   "text = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
   "def clock():\n"
   "    return (time.perf_counter(), time.thread_time(),\n"
   "            resource.getrusage(resource.RUSAGE_THREAD).ru_minflt)\n"
   "def since(start):\n"
   "    now = clock()\n"
   "    return ' '.join(str(now[i] - start[i]) for i in range(3))\n"
   "def measure():\n"
   "    t = clock(); value = json.loads(text); parse = since(t)\n"
   "    t = clock(); out = json.dumps(value, separators=(',', ':'), ensure_ascii=False)\n"
   "    write = since(t)\n"
   "    t = clock(); del value; free = since(t)\n"
   "    print(parse, write, free, len(out.encode('utf-8')), flush=True)\n"
   "if sys.argv[2] == 'once':\n"
   "    measure()\n"
   "else:\n"
   "    for line in sys.stdin:\n"
   "        measure()\n";

// A child process with pipes on its standard input and output.
class Process
{
public:
   // The streams take over the child's two descriptors, so they are closed through fclose, and
   // PipedChild::finish must not be called as well. child_ is declared first, and so is started
   // before fdopen uses its descriptors. The true argument keeps the child's standard error, so
   // that its messages show up.
   explicit Process(const std::vector<std::string>& command)
      : child_(PipedChild::start(command, true)), input_(::fdopen(child_.input, "w")),
        output_(::fdopen(child_.output, "r"))
   {}

   ~Process()
   {
      // Closing the input comes first: a child that measures once per line ends only when its
      // input does, and waiting for it before that would never return.
      std::fclose(input_);
      int status = 0;
      ::waitpid(child_.pid, &status, 0);
      std::fclose(output_);
   }

   // Asks for one round (when `ask`) and reads its timing line.
   Timing next(bool ask)
   {
      if (ask)
      {
         // The child counts lines and ignores what they say. Without the flush the line would stay
         // in this process's buffer, and both sides would wait for each other.
         std::fputs("go\n", input_);
         std::fflush(input_);
      }
      Timing timing;
      for (Step* step : {&timing.parse, &timing.write, &timing.free})
      {
         // Reads the three figures of a step, in the order parse, write, free. The conversions
         // skip white space, so the line from Python and the one that --fresh prints are read
         // alike. A child that ended early gives fewer than three and leads to the exception.
         if (std::fscanf(output_, "%lf %lf %ld", &step->seconds, &step->cpuSeconds,
                         &step->faults) != 3)
            throw std::runtime_error("no timing from the child");
      }
      if (std::fscanf(output_, "%zu", &timing.writtenBytes) != 1)
         throw std::runtime_error("no timing from the child");
      return timing;
   }

private:
   PipedChild child_;
   FILE* input_;
   FILE* output_;
};

struct Samples
{
   std::vector<Step> parse, write, free;
   size_t writtenBytes = 0;

   void add(const Timing& timing)
   {
      parse.push_back(timing.parse);
      write.push_back(timing.write);
      free.push_back(timing.free);
      // The last round's size stands for all of them, since each round writes the same document.
      writtenBytes = timing.writtenBytes;
   }
};

// Sorts its own copy, so the caller's order is kept. With an even count it returns the upper of
// the two middle values; the list must not be empty.
double median(std::vector<double> values)
{
   std::sort(values.begin(), values.end());
   return values[values.size() / 2];
}

double megabytesPerSecond(size_t bytes, double seconds)
{
   return static_cast<double>(bytes) / 1e6 / seconds;
}

// The median of each measure of the steps, taken on its own.
Step median(const std::vector<Step>& steps)
{
   std::vector<double> seconds, cpu, faults;
   for (const Step& step : steps)
   {
      seconds.push_back(step.seconds);
      cpu.push_back(step.cpuSeconds);
      faults.push_back(static_cast<double>(step.faults));
   }
   // Wall time, CPU time and faults are sorted apart, so the three may come from different rounds.
   // The faults pass through double without loss at such sizes.
   return Step{median(seconds), median(cpu), static_cast<long>(median(faults))};
}

// Prints one table row. The rate and the final ratio rest on CPU time, not wall time, so that
// waiting for a processor does not count: 200 ms for python3 against 50 ms here prints as 4.0x.
// bytes sets only the rate of the JSON layer.
void printRow(const char* operation, size_t bytes, const std::vector<Step>& ourSteps,
              const std::vector<Step>& pythonSteps)
{
   const Step ours = median(ourSteps), python = median(pythonSteps);
   std::printf("| %s | %.1f | %.1f | %.0f | %ld | %.1f | %.1f | %ld | %.1fx |\n", operation,
               ours.seconds * 1e3, ours.cpuSeconds * 1e3,
               megabytesPerSecond(bytes, ours.cpuSeconds), ours.faults, python.seconds * 1e3,
               python.cpuSeconds * 1e3, python.faults, python.cpuSeconds / ours.cpuSeconds);
}

} // namespace

int main(int argc, char** argv)
{
   // The heap as the plugin sets it up.
   prepareHeapForDocuments();

   // The fresh-process figure: one round in a process that has done nothing
   // else but read the file.
   if (argc == 3 && std::string(argv[1]) == "--fresh")
   {
      // The heap has been prepared above in this process too, so the fresh figures differ from the
      // warmed ones by the earlier rounds and not by the heap's settings.
      Timing timing = measureOnce(readFile(argv[2]));
      // Prints the same fields in the same order as the Python script, three for each step and
      // then the size, as Process::next expects them.
      for (const Step& step : {timing.parse, timing.write, timing.free})
         std::printf("%.9f %.9f %ld ", step.seconds, step.cpuSeconds, step.faults);
      std::printf("%zu\n", timing.writtenBytes);
      return 0;
   }

   std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
   std::string directoryTemplate = base + "/json-bench-XXXXXX";
   // mkdtemp changes its argument in place, so it gets a writable copy; the characters copied from
   // the string lack the ending null, which is added below.
   std::vector<char> directory(directoryTemplate.begin(), directoryTemplate.end());
   directory.push_back('\0');
   if (!::mkdtemp(directory.data()))
   {
      std::cerr << "cannot create a temporary directory in " << base << std::endl;
      return 1;
   }
   std::string path = std::string(directory.data()) + "/pods.json";
   std::string scriptPath = std::string(directory.data()) + "/measure.py";

   const std::string text = podList();
   // The temporary stream is closed at the end of the statement, so the file has been flushed
   // before any child opens it; the same goes for the script below.
   std::ofstream(path, std::ios::binary) << text;
   std::ofstream(scriptPath) << kPythonScript;

   // Sanity: the layer reads back what it wrote, byte for byte.
   Object parsed;
   // A true error means that the parse failed; otherwise the text is written again and compared.
   // The parsed document stays in memory until main returns, so the warmed rounds here run beside
   // it.
   tavrind::core::Error error = parsed.parse(text);
   if (error || parsed.write() != text)
   {
      std::cerr << "round trip failed: " << error.asString() << std::endl;
      return 1;
   }

   Samples ourWarm, ourFresh, pyWarm, pyFresh;
   try
   {
      Process warmPython({kSystemPython, scriptPath, path, "rounds"});
      // One round on each side whose figures are dropped, so that first-time costs do not enter
      // the warmed samples.
      measureOnce(text);
      warmPython.next(true);
      for (int run = 0; run < kRuns; ++run)
      {
         // Each pass takes one sample of all four kinds, so that a change in the machine's speed
         // touches them alike.
         ourWarm.add(measureOnce(text));
         pyWarm.add(warmPython.next(true));
         // The link names the running executable, so the child is this same program, entering main
         // by its --fresh branch. Its temporary Process is destroyed, and the child reaped, before
         // the next line starts python3.
         ourFresh.add(Process({"/proc/self/exe", "--fresh", path}).next(false));
         pyFresh.add(Process({kSystemPython, scriptPath, path, "once"}).next(false));
      }
   }
   catch (const std::exception& e)
   {
      std::cerr << e.what() << std::endl;
      return 1;
   }
   // Both files have to go before the directory, as rmdir removes only an empty one.
   std::remove(path.c_str());
   std::remove(scriptPath.c_str());
   ::rmdir(directory.data());

   std::printf("JSON layer vs python3 json: %d-pod list, %.1f MB compact, medians of %d "
               "interleaved rounds\n",
               kPodCount, static_cast<double>(text.size()) / 1e6, kRuns);
   std::printf("| operation | JSON layer ms | CPU ms | MB/s of CPU | minor faults | python3 ms | "
               "CPU ms | minor faults | python3 / JSON layer (CPU) |\n");
   std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
   // Parse and free are rated by the size of the input text, write by the size of what was
   // written.
   printRow("parse, warmed", text.size(), ourWarm.parse, pyWarm.parse);
   printRow("write, warmed", ourWarm.writtenBytes, ourWarm.write, pyWarm.write);
   printRow("free, warmed", text.size(), ourWarm.free, pyWarm.free);
   printRow("parse, fresh process", text.size(), ourFresh.parse, pyFresh.parse);
   printRow("write, fresh process", ourFresh.writtenBytes, ourFresh.write, pyFresh.write);
   printRow("free, fresh process", text.size(), ourFresh.free, pyFresh.free);
   return 0;
}
