// The signed-in pages that later work builds, as placeholders saying what they will hold.
import { Placeholder } from "./Placeholder";

export const AutomationPage = () => <Placeholder title="自动化" holds="按时运行的自动化任务。" memoryKey="automation" />;
