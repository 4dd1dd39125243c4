@0xc47e0c2b071a4133;

# The bus schema. Every message on the bus is one `Event`, an unpacked Cap'n Proto message
# in flat-array form. Readers and writers in other components rely on the exact byte layout
# (proved by tessel/tests/log_layout_test.cc): ordinals and types are fixed, never
# renumber, only append.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("tessel");

# Payload of `driverState`, published by gazerd once per evaluated driver-camera frame.
# Data section 9 words, pointer section 6 pointers.
struct DriverState {
  frameId @0 :UInt32;
  descriptorDEPRECATED @1 :List(Float32);
  stdDEPRECATED @2 :Float32;
  faceOrientation @3 :List(Float32);
  facePosition @4 :List(Float32);
  faceProb @5 :Float32;
  leftEyeProb @6 :Float32;
  rightEyeProb @7 :Float32;
  leftBlinkProb @8 :Float32;
  rightBlinkProb @9 :Float32;
  irPwrDEPRECATED @10 :Float32;
  faceOrientationStd @11 :List(Float32);
  facePositionStd @12 :List(Float32);
  sunglassesProb @13 :Float32;
  modelExecutionTime @14 :Float32;
  rawPredictions @15 :Data;
  dspExecutionTime @16 :Float32;
  poorVision @17 :Float32;
  partialFace @18 :Float32;
  distractedPose @19 :Float32;
  distractedEyes @20 :Float32;
  eyesOnRoad @21 :Float32;
  phoneUse @22 :Float32;
  occludedProb @23 :Float32;
}

# The envelope. Data section 2 words (logMonoTime; union discriminant at bytes 8-9; valid at
# bit 80), pointer section 1 pointer (the union member's payload).
struct Event {
  # Boot-clock nanoseconds at the moment the event was started.
  logMonoTime @0 :UInt64;
  # False when the publisher knows its inputs were not trustworthy. Its ordinal sits between
  # `thumbnail` (@66) and `carEvents` (@68), which puts it at data bit 80, right after the
  # union's discriminant.
  valid @67 :Bool = true;

  union {
    initData @1 :InitData;
    roadCameraState @2 :RoadCameraState;
    gpsNMEA @3 :GpsNMEA;
    sensorEventDEPRECATED @4 :SensorEventDEPRECATED;
    can @5 :Can;
    deviceState @6 :DeviceState;
    controlsState @7 :ControlsState;
    liveEventDEPRECATED @8 :LiveEventDEPRECATED;
    model @9 :Model;
    featuresDEPRECATED @10 :FeaturesDEPRECATED;
    sensorEvents @11 :SensorEvents;
    brambleStateDEPRECATED @12 :BrambleStateDEPRECATED;
    radarState @13 :RadarState;
    liveUIDEPRECATED @14 :LiveUIDEPRECATED;
    roadEncodeIdx @15 :RoadEncodeIdx;
    liveTracks @16 :LiveTracks;
    sendcan @17 :Sendcan;
    logMessage @18 :LogMessage;
    liveCalibration @19 :LiveCalibration;
    androidLog @20 :AndroidLog;
    gpsLocationDEPRECATED @21 :GpsLocationDEPRECATED;
    carState @22 :CarState;
    carControl @23 :CarControl;
    longitudinalPlan @24 :LongitudinalPlan;
    liveLocationDEPRECATED @25 :LiveLocationDEPRECATED;
    ethernetDataDEPRECATED @26 :EthernetDataDEPRECATED;
    navUpdateDEPRECATED @27 :NavUpdateDEPRECATED;
    cellInfoDEPRECATED @28 :CellInfoDEPRECATED;
    wifiScanDEPRECATED @29 :WifiScanDEPRECATED;
    androidGnssDEPRECATED @30 :AndroidGnssDEPRECATED;
    qcomGnssDEPRECATD @31 :QcomGnssDEPRECATD;
    lidarPtsDEPRECATED @32 :LidarPtsDEPRECATED;
    procLog @33 :ProcLog;
    ubloxGnss @34 :UbloxGnss;
    clocks @35 :Clocks;
    liveMpcDEPRECATED @36 :LiveMpcDEPRECATED;
    liveLongitudinalMpcDEPRECATED @37 :LiveLongitudinalMpcDEPRECATED;
    navStatusDEPRECATED @38 :NavStatusDEPRECATED;
    ubloxRaw @39 :UbloxRaw;
    gpsPlannerPointsDEPRECATED @40 :GpsPlannerPointsDEPRECATED;
    gpsPlannerPlanDEPRECATED @41 :GpsPlannerPlanDEPRECATED;
    applanixRawDEPRECATED @42 :ApplanixRawDEPRECATED;
    trafficEventsDEPRECATED @43 :TrafficEventsDEPRECATED;
    liveLocationTimingDEPRECATED @44 :LiveLocationTimingDEPRECATED;
    orbslamCorrectionDEPRECATED @45 :OrbslamCorrectionDEPRECATED;
    liveLocationCorrectedDEPRECATED @46 :LiveLocationCorrectedDEPRECATED;
    orbObservationDEPRECATED @47 :OrbObservationDEPRECATED;
    gpsLocationExternal @48 :GpsLocationExternal;
    locationDEPRECATED @49 :LocationDEPRECATED;
    uiNavigationEventDEPRECATED @50 :UiNavigationEventDEPRECATED;
    liveLocationKalmanDEPRECATED @51 :LiveLocationKalmanDEPRECATED;
    testJoystick @52 :TestJoystick;
    orbOdometryDEPRECATED @53 :OrbOdometryDEPRECATED;
    orbFeaturesDEPRECATED @54 :OrbFeaturesDEPRECATED;
    applanixLocationDEPRECATED @55 :ApplanixLocationDEPRECATED;
    orbKeyFrameDEPRECATED @56 :OrbKeyFrameDEPRECATED;
    uiLayoutStateDEPRECATED @57 :UiLayoutStateDEPRECATED;
    orbFeaturesSummaryDEPRECATED @58 :OrbFeaturesSummaryDEPRECATED;
    driverState @59 :DriverState;
    boot @60 :Boot;
    liveParameters @61 :LiveParameters;
    liveMapDataDEPRECATED @62 :LiveMapDataDEPRECATED;
    cameraOdometry @63 :CameraOdometry;
    lateralPlan @64 :LateralPlan;
    kalmanOdometryDEPRECATED @65 :KalmanOdometryDEPRECATED;
    thumbnail @66 :Thumbnail;
    carEvents @68 :CarEvents;
    carParams @69 :CarParams;
    driverCameraState @70 :DriverCameraState;
    driverMonitoringState @71 :DriverMonitoringState;
    liveLocationKalman @72 :LiveLocationKalman;
    sentinel @73 :Sentinel;
    wideRoadCameraState @74 :WideRoadCameraState;
    modelV2 @75 :ModelV2;
    driverEncodeIdx @76 :DriverEncodeIdx;
    wideRoadEncodeIdx @77 :WideRoadEncodeIdx;
    managerState @78 :ManagerState;
    uploaderState @79 :UploaderState;
    peripheralState @80 :PeripheralState;
    brambleStates @81 :BrambleStates;
    navInstruction @82 :NavInstruction;
    navRoute @83 :NavRoute;
    navThumbnail @84 :NavThumbnail;
    errorLogMessage @85 :ErrorLogMessage;
  }
}

# Payloads of the other services. They belong to the components that produce them; here
# each is an empty struct of its own, which keeps every envelope readable (a reader of an
# older or newer payload sees a struct pointer either way) and leaves room to grow.
struct InitData {}
struct RoadCameraState {}
struct GpsNMEA {}
struct SensorEventDEPRECATED {}
struct Can {}
struct DeviceState {}
struct ControlsState {}
struct LiveEventDEPRECATED {}
struct Model {}
struct FeaturesDEPRECATED {}
struct SensorEvents {}
struct BrambleStateDEPRECATED {}
struct RadarState {}
struct LiveUIDEPRECATED {}
struct RoadEncodeIdx {}
struct LiveTracks {}
struct Sendcan {}
struct LogMessage {}
struct LiveCalibration {}
struct AndroidLog {}
struct GpsLocationDEPRECATED {}
struct CarState {}
struct CarControl {}
struct LongitudinalPlan {}
struct LiveLocationDEPRECATED {}
struct EthernetDataDEPRECATED {}
struct NavUpdateDEPRECATED {}
struct CellInfoDEPRECATED {}
struct WifiScanDEPRECATED {}
struct AndroidGnssDEPRECATED {}
struct QcomGnssDEPRECATD {}
struct LidarPtsDEPRECATED {}
struct ProcLog {}
struct UbloxGnss {}
struct Clocks {}
struct LiveMpcDEPRECATED {}
struct LiveLongitudinalMpcDEPRECATED {}
struct NavStatusDEPRECATED {}
struct UbloxRaw {}
struct GpsPlannerPointsDEPRECATED {}
struct GpsPlannerPlanDEPRECATED {}
struct ApplanixRawDEPRECATED {}
struct TrafficEventsDEPRECATED {}
struct LiveLocationTimingDEPRECATED {}
struct OrbslamCorrectionDEPRECATED {}
struct LiveLocationCorrectedDEPRECATED {}
struct OrbObservationDEPRECATED {}
struct GpsLocationExternal {}
struct LocationDEPRECATED {}
struct UiNavigationEventDEPRECATED {}
struct LiveLocationKalmanDEPRECATED {}
struct TestJoystick {}
struct OrbOdometryDEPRECATED {}
struct OrbFeaturesDEPRECATED {}
struct ApplanixLocationDEPRECATED {}
struct OrbKeyFrameDEPRECATED {}
struct UiLayoutStateDEPRECATED {}
struct OrbFeaturesSummaryDEPRECATED {}
struct Boot {}
struct LiveParameters {}
struct LiveMapDataDEPRECATED {}
struct CameraOdometry {}
struct LateralPlan {}
struct KalmanOdometryDEPRECATED {}
struct Thumbnail {}
struct CarEvents {}
struct CarParams {}
struct DriverCameraState {}
struct LiveLocationKalman {}
struct Sentinel {}
struct WideRoadCameraState {}
struct ModelV2 {}
struct DriverEncodeIdx {}
struct WideRoadEncodeIdx {}
struct ManagerState {}
struct UploaderState {}
struct PeripheralState {}
struct BrambleStates {}
struct NavInstruction {}
struct NavRoute {}
struct NavThumbnail {}
struct ErrorLogMessage {}

# Payload of `driverMonitoringState`, published by attentiond: its verdict on the driver over
# time, one event for each `driverState` event it used (and one every 100 ms without them, with
# `hasData` false). Angles in radians, durations in seconds, fractions 0 to 1.
struct DriverMonitoringState {
  # The `frameId` of the `driverState` event this verdict answers (0 without data).
  frameId @0 :UInt32;
  # False when no `driverState` arrived recently (a gap, a restarted daemon): every other field
  # then holds its neutral value and no old verdict is carried.
  hasData @1 :Bool;
  faceDetected @2 :Bool;

  alertLevel @3 :AlertLevel;
  # The kinds behind the alert; several may hold at once.
  isDistracted @4 :Bool;
  distractionType @5 :DistractionType;
  isDrowsy @6 :Bool;
  drowsinessType @7 :DrowsinessType;
  # No face for long enough to count as a driver out of sight.
  noDriver @8 :Bool;
  # A critical alert held without the driver responding: the car should intervene.
  unresponsive @9 :Bool;

  # 1 attentive, falling toward 0 while inattentive, recovering when attentive again.
  awareness @10 :Float32;

  # Whether the eyes can be judged at all (a face, no sunglasses, both eyes visible). When false,
  # eyesClosed and eyesClosedDuration are not measured and the verdict rests on head pose.
  eyesJudged @11 :Bool;
  eyesClosed @12 :Bool;
  eyesClosedDuration @13 :Float32;
  # Share of the eye-judged time within the window that the eyes were closed; perclosValid is
  # false until enough of the window could be judged.
  perclos @14 :Float32;
  perclosValid @15 :Bool;

  # Head pose relative to the driver's own neutral pose (pitch, yaw, roll), and that neutral pose
  # in the network's view; until calibrated the neutral pose is the default one.
  headPose @16 :List(Float32);
  neutralPose @17 :List(Float32);
  isCalibrated @18 :Bool;
  calibrationProgress @19 :Float32;

  # The current glance away from the road, and the glances within the time-sharing window.
  glanceDuration @20 :Float32;
  glanceTimeInWindow @21 :Float32;
  isRHD @22 :Bool;

  enum AlertLevel {
    none @0;
    preWarning @1;
    warning @2;
    critical @3;
  }
  enum DistractionType {
    none @0;
    longDistraction @1;
    visualTimeSharing @2;
  }
  enum DrowsinessType {
    none @0;
    perclos @1;
    microsleep @2;
    sleep @3;
  }
}
