// Finds a large file's line starts off the page's thread while the file is read.
import { answerScan, type ScanRequest } from './lineScan';

self.onmessage = (e: MessageEvent<ScanRequest>) => {
  const { answer, transfer } = answerScan(e.data);
  (self as unknown as Worker).postMessage(answer, transfer);
};
